// The standard error log of the loading path, which runs before the process
// logger is configured: "YYYY/MM/DD hh:mm:ss <text>\n" in local time, written at once.
#pragma once

#include <string_view>

namespace kestrune::config {
void StdLog(std::string_view text);
}  // namespace kestrune::config
