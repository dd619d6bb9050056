// Fuzz target for a schedule flow's settings on their way to an entry: the
// event's normalisation, the cron derivation (period kinds, fixed dates, one
// moment, ready expressions, validity window), the year rules, the
// description and the scheduler's parse of the result (scripts/fuzz settings).
//
// Input: a flow record as JSON, e.g. {"id": "f1", "settings": {...}}. Any crash,
// hang or uncaught exception is a finding.
#include <cstdint>
#include <cstdlib>

#include "fuzz/harness.h"
#include "src/cache/fake_flow_records.h"
#include "src/cron/schedule.h"
#include "src/flow/event_settings.h"
#include "src/flow/schedule_cron.h"
#include "src/flow/schedule_entry.h"
#include "src/util/formatx/translate.h"

using namespace kestrune;

namespace {
void derive(entitys::FlowSchema flow) {
  cache::FakeFlowRecords records;
  const base::Now now = [] { return base::TimePoint(std::chrono::seconds(1'790'000'000)); };
  auto cron = flow::GetScheduleCron(Context::Background(), records, "p1", flow, now);
  if (!cron) return;
  formatx::TranslateToChinese(cron->cron, formatx::CRON_TIME_CN);
  flow::YearAllows(*cron, 2030);
  auto schedule = cron::ParseSchedule(cron->cron, cron::kPlatformDialect);
  if (!schedule) return;
  cron::Seconds t{std::chrono::seconds(1'790'000'000)};
  for (int i = 0; i < 4; ++i) {
    auto next = schedule->Next(t);
    if (!next) break;
    t = *next;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool ready = fuzz::SetUpOnce("Asia/Shanghai");
  (void)ready;
  auto j = nlohmann::json::parse(bytes, bytes + size, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  entitys::FlowSchema flow;
  try {
    flow = j.get<entitys::FlowSchema>();
  } catch (const nlohmann::json::exception&) {
    return 0;  // not a flow record: the platform's replies are decoded the same way and refused
  }
  derive(flow);
  // The add path: the event's settings are normalised first.
  if (flow.Settings.is_object() && flow::NormaliseSettings(flow.Settings)) derive(std::move(flow));
  return 0;
}
