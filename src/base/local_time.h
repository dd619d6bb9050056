// Local-time text shared by the logger and the time helpers, and the process's
// choice of zone.
#pragma once

#include <ctime>
#include <string>

namespace kestrune::base {
// RFC 3339 local time with seconds and offset, "Z" when the offset is zero.
std::string Rfc3339Local(std::time_t t);

// While TZ is unset, every mktime asks the file system whether /etc/localtime
// changed (a system call per local time read from a flow). Naming that default
// zone in TZ lets the C library keep what it read; where TZ is set, or there
// is no such file, nothing changes. Call first thing in main, before threads.
void PinLocalZone();
}  // namespace kestrune::base
