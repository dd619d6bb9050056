// Fuzz target for what becomes of a cron expression: the scheduler's parse and
// its firing times, and the Chinese description (scripts/fuzz cron). The split
// of the year and last-day rules is fuzzed with the settings.
//
// Input: the expression; a line break ends it, and the bytes after it pick the
// moment the firing times are counted from. Any crash, hang or uncaught
// exception is a finding, and so is a firing time that is not later than the
// one before it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/harness.h"
#include "src/cron/schedule.h"
#include "src/util/formatx/translate.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // A zone with offset changes is the harder one.
  static const bool ready = fuzz::SetUpOnce("Europe/Berlin");
  (void)ready;
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const size_t line = std::min(input.find('\n'), input.size());
  const std::string_view expression = input.substr(0, line);
  int64_t from = 1'700'000'000;
  for (unsigned char c : input.substr(std::min(line + 1, input.size()))) from = (from * 31 + c) % 4'000'000'000;

  formatx::TranslateToChinese(expression, formatx::CRON_TIME_CN);
  // The service's dialect and the standard one.
  for (const cron::ParseOptions& options : {cron::kPlatformDialect, cron::ParseOptions{}}) {
    auto schedule = cron::ParseSchedule(expression, options);
    if (!schedule) continue;
    cron::Seconds t{std::chrono::seconds(from)};
    for (int i = 0; i < 8; ++i) {
      auto next = schedule->Next(t);
      if (!next) break;
      if (*next <= t) std::abort();
      t = *next;
    }
  }
  return 0;
}
