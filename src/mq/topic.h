// Topic helpers shared by the transports. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::mq {

// The parts joined with `sep`.
std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep);

// `text` split at `sep` into at most `n` parts, the last one keeping the rest
// (separators included). n == 0 gives no parts, n < 0 every part; an empty
// text gives one empty part.
std::vector<std::string> SplitN(std::string_view text, std::string_view sep, int n);

// True when the MQTT topic `topic` matches the subscription filter `filter`:
// "+" matches one level, a trailing "#" the parent level and everything below.
bool MatchTopic(std::string_view filter, std::string_view topic);
}  // namespace kestrune::mq
