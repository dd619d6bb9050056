// Values that travel as request metadata (gRPC) or HTTP header values: project
// ids, tokens, user and record ids. gRPC aborts the process on a value it
// refuses, and a raw CR/LF in an HTTP header splits the request, so every such
// value is checked here before it is handed to a transport. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "src/base/error.h"

namespace kestrune::base {

// The longest value sent: gRPC servers refuse metadata above 8 KiB in all.
inline constexpr size_t kMaxHeaderValueBytes = 4096;

// Fails, naming `key`, unless every byte of `value` is printable ASCII
// (0x20..0x7E) and it holds at most kMaxHeaderValueBytes. Empty is valid.
[[nodiscard]] Result<void> CheckHeaderValue(std::string_view key, std::string_view value);
}  // namespace kestrune::base
