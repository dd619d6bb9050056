// The profiling endpoints under a base path ("/pprof"): an index page, the
// command line, a CPU profile over N seconds (the sampling profiler's format),
// the heap sample of the allocator, one stack per thread and the symbol lookup
// the standard profile reader asks for. Bounded: a CPU profile lasts at most
// `max_seconds`, and one runs at a time.
#pragma once

#include <httplib.h>

#include <string>

namespace kestrune::diag {

void AddProfiles(httplib::Server& server, const std::string& base, int max_seconds);
}  // namespace kestrune::diag
