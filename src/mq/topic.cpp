/*
 * Joins and splits topics on a separator; MatchTopic splits filter and topic into levels with
 * SplitN and compares them pairwise.
 */
#include "src/mq/topic.h"

namespace kestrune::mq {

std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> SplitN(std::string_view text, std::string_view sep, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  // Stops at n - 1 parts so the rest stays whole: "a/b/c" with n = 2 gives "a" and "b/c".
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  parts.emplace_back(text);
  return parts;
}

bool MatchTopic(std::string_view filter, std::string_view topic) {
  const auto levels = SplitN(filter, "/", -1);
  const auto names = SplitN(topic, "/", -1);
  for (size_t i = 0; i < levels.size(); ++i) {
    // Tested before the length check, so "a/#" matches "a" although names has run out.
    if (levels[i] == "#") return i + 1 == levels.size();
    if (i >= names.size()) return false;
    if (levels[i] != "+" && levels[i] != names[i]) return false;
  }
  return levels.size() == names.size();
}
}  // namespace kestrune::mq
