// A registration test bench: the service's scheduler dialect driven by the
// test (RunDue), firings inline, the platform in memory.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "src/cache/fake_flow_records.h"
#include "src/flow/flow_schedule.h"
#include "src/flow/test_clock.h"
#include "src/redisdb/fake_client.h"

namespace kestrune::flow {

class CountingEngine final : public FlowEngine {
 public:
  Result<void> Run(const Context&, std::string_view, std::string_view, std::string_view element,
                   const nlohmann::json&) override {
    std::lock_guard lock(mu);
    elements.emplace_back(element);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> elements;
};

class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() {
    services.redis = redis;
    newScheduler();
    services.flows = std::make_shared<cache::FlowCache>();
    services.firing->data = data;
    services.firing->engine = engine;
    services.firing->now = [this] { return now(); };
  }
  // A scheduler and registrations of their own: a scheduler that has fired a
  // second schedules nothing before it, so a case that starts the time over
  // needs a new one.
  void newScheduler() {
    services.cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); },
                                                      [this] { return now(); }, cron::kPlatformDialect);
    services.tasks = std::make_shared<CronTaskMap>();
  }
  timex::TimePoint now() const { return *timex::ConvertStringToTime(now_text); }
  void fireAt(std::string local) {
    now_text = std::move(local);
    services.cron->RunDue(std::chrono::floor<std::chrono::seconds>(now()));
  }
  static nlohmann::json flow(const char* id, const char* settings, const char* extra = "") {
    return nlohmann::json::parse(std::string(R"({"id":")") + id + R"(","name":"n-)" + id +
                                 R"(","type":"计划事件","publishFlow":[{"id":"node"}],"settings":)" + settings + extra +
                                 "}");
  }

  std::string now_text = "2024-05-01 08:00:00";
  std::shared_ptr<redisdb::FakeClient> redis = std::make_shared<redisdb::FakeClient>();
  std::shared_ptr<cache::FakeFlowRecords> data = std::make_shared<cache::FakeFlowRecords>();
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  ScheduleServices services;
};
}  // namespace kestrune::flow
