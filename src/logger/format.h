// The two line forms of the logger, as pure functions (exposed for tests and benchmarks).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "src/logger/logger.h"

namespace kestrune::logger {

// RFC 3339 local time with seconds and offset ("Z" when the offset is zero).
std::string Rfc3339Local(std::time_t t);

// "time=... level=... msg=... k=v ...\n": fields in ascending key order.
std::string TextLine(std::string_view time, Level level, std::string_view msg, const Fields& fields);
// One JSON object, keys ascending, "<", ">", "&" escaped.
std::string JsonLine(std::string_view time, Level level, std::string_view msg, const Fields& fields);
}  // namespace kestrune::logger
