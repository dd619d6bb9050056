/*
 * Measures nesting with a flat scan before parsing, so overly deep text is refused before any
 * value is built.
 */
#include "src/base/json.h"

#include "src/base/printf.h"

namespace kestrune::base {

int JsonDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // An escape covers one character: in "\\" the second backslash is used up, so the quote
      // after it closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Stops at limit + 1, which is enough for ParseJson's comparison.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A negative depth would hide later openers from the count.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Error TooDeep(std::string_view source) {
  return Errorf("%s: JSON nested deeper than %d levels", source, kMaxJsonDepth);
}

Result<nlohmann::json> ParseJson(std::string_view text, std::string_view source) {
  if (JsonDepth(text) > kMaxJsonDepth) return Unexpected(TooDeep(source));
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
}
}  // namespace kestrune::base
