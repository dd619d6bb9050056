// The data access interface decodes its results as the API client does, into
// the client's Destination.
#pragma once

#include "src/apiclient/destination.h"

namespace kestrune::interfaces {
using apiclient::Destination;
}  // namespace kestrune::interfaces
