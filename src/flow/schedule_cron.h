// From a flow's settings to what the scheduler can read: a six-field cron
// expression, plus the rules it cannot express (years, last day of the month),
// which the firing tests. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/flow/flow_start.h"

namespace kestrune::flow {

struct ScheduleCron {
  std::vector<int> yearCronList;
  std::string cron;      // six fields, seconds first
  std::string interval;  // the number that led the period kind, or empty
  bool isLastDay = false, isDotRange = false, isDashRange = false;

  bool operator==(const ScheduleCron&) const = default;
};

// Writes the interval number into flow.Settings.startTime for period kinds.
// A passed settings end time marks the flow invalid on the platform.
[[nodiscard]] Result<ScheduleCron> GetScheduleCron(const Context& ctx, FlowRecords& records,
                                                   std::string_view project_id, FlowSchema& flow,
                                                   const base::Now& now = base::SystemNow);

// Steps 6-8 of the derivation on their own: "L" in the day-of-month field and a
// seventh (year) field become rules; the rest is the expression.
ScheduleCron SplitYearAndLastDay(std::string_view expression);
}  // namespace kestrune::flow
