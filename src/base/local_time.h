// Local-time text shared by the logger and the time helpers.
#pragma once

#include <ctime>
#include <string>

namespace kestrune::base {
// RFC 3339 local time with seconds and offset, "Z" when the offset is zero.
std::string Rfc3339Local(std::time_t t);
}  // namespace kestrune::base
