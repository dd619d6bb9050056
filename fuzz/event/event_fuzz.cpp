// Fuzz target for the road of one broker message: the topic and payload of an
// event through Stats to the registration it starts, with the platform faked
// by a flow list that is part of the input (scripts/fuzz event).
//
// Input: topic, payload and the platform's flow list (JSON), separated by NUL
// bytes. Any crash, hang or uncaught exception is a finding, and so is an
// entry count above the number of flows the platform listed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "src/app/stats.h"
#include "src/base/clock.h"
#include "src/base/json.h"
#include "src/cache/fake_flow_records.h"
#include "src/mq/fake_mq.h"
#include "src/mq/topic.h"
#include "src/redisdb/fake_client.h"

using namespace kestrune;

namespace {
class NoEngine final : public flow::FlowEngine {
 public:
  Result<void> Run(const Context&, std::string_view, std::string_view, std::string_view,
                   const nlohmann::json&) override {
    return {};
  }
};

class NoProjects final : public bll::ProjectSource {
 public:
  Result<void> QueryProject(const Context&, const nlohmann::json&, apiclient::Destination result) override {
    return result.Decode(nlohmann::json::array());
  }
};

std::string_view nextPart(std::string_view& data) {
  const size_t end = std::min(data.find('\0'), data.size());
  const std::string_view part = data.substr(0, end);
  data.remove_prefix(std::min(end + 1, data.size()));
  return part;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool ready = fuzz::SetUpOnce("Asia/Shanghai");
  (void)ready;
  // The flow cache starts a sweeper thread, too dear to start per input. Its
  // clock moves a day per input, so no list outlives the input that read it.
  static base::TestClock clock;
  static const auto flows = std::make_shared<cache::FlowCache>(clock.AsNow());
  clock.Advance(std::chrono::hours(24));
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::string topic(nextPart(data));
  const std::string payload(nextPart(data));
  // A list past the depth limit stands for a platform reply the service refuses.
  auto list =
      base::JsonDepth(data) > base::kMaxJsonDepth ? nlohmann::json() : nlohmann::json::parse(data, nullptr, false);
  const size_t listed = list.is_array() ? list.size() : 0;

  auto records = std::make_shared<cache::FakeFlowRecords>();
  if (list.is_array()) records->SetQueryReply(std::move(list));
  flow::ScheduleServices services;
  services.redis = std::make_shared<redisdb::FakeClient>();
  services.cron = std::make_shared<cron::Scheduler>([](std::function<void()>) {});  // never fires
  services.flows = flows;
  services.tasks = std::make_shared<flow::CronTaskMap>();
  services.firing->data = records;
  services.firing->engine = std::make_shared<NoEngine>();
  bll::StatsOptions options;
  options.platform = "multi";
  options.spawn = [](std::function<void()> task) { task(); };
  auto stats = bll::NewStats(services, std::make_shared<mq::FakeMQ>(), std::make_shared<NoProjects>(), options);
  if (!stats) std::abort();
  (*stats)->syncStatsRedisData(topic, mq::SplitN(topic, "/", 3), payload);
  if (services.cron->Size() > listed + 1) std::abort();  // the add path registers its one flow
  return 0;
}
