// The platform contract files as descriptors of the generated pool, for code
// that handles platform methods by name (the simulated platform, tests).
#pragma once

#include <google/protobuf/descriptor.h>

#include <vector>

namespace kestrune::platform_proto {
// Every contract file, api first. Calling it also guarantees that files which
// declare only services are linked in and registered in the generated pool.
std::vector<const google::protobuf::FileDescriptor*> Files();
}  // namespace kestrune::platform_proto
