/*
 * Converts the leaves of a settings tree: texts, integers, truth values and text lists. The record
 * template in decode.h matches keys with equalFold, builds paths with memberPath and comes down to
 * the decodeValue overloads here. Each overload leaves its target alone on null and on error, and
 * reports a wrong kind through typeError. Both integer widths share decodeInteger, which reads
 * numeric texts through textNumber.
 */
#include "src/config/decode.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrune::config::decoding {
namespace {

// Errors are built from this kind and the path, so a password put in the wrong member does not
// show up in a message.
std::string_view kindOf(const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::string:
      return "a text";
    case Tree::value_t::boolean:
      return "a truth value";
    case Tree::value_t::array:
      return "a list";
    case Tree::value_t::object:
      return "a section";
    default:
      return v.is_number() ? "a number" : "null";
  }
}

// The number a text spells: an integer, else a float ("" reads as 0).
std::optional<double> textNumber(const std::string& s, std::optional<int64_t>* integer) {
  if (s.empty()) {
    *integer = 0;
    return 0.0;
  }
  const char* end = s.data() + s.size();
  // from_chars takes no leading plus sign, so it is skipped: "+5" reads as 5.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  int64_t i = 0;
  // p == end demands that the whole text is used. "7.9" stops at the point here and goes on to the
  // float attempt; "12abc" fails both.
  if (auto [p, ec] = std::from_chars(begin, end, i); ec == std::errc() && p == end) {
    *integer = i;
    return static_cast<double>(i);
  }
  double d = 0;
  // from_chars also accepts "inf" and "nan", which isfinite turns away.
  if (auto [p, ec] = std::from_chars(begin, end, d); ec == std::errc() && p == end && std::isfinite(d)) return d;
  return std::nullopt;
}

// Whole numbers are handled as integers from start to end, since a double cannot hold every 64-bit
// value exactly. Only floats, and texts that do not spell an int64_t, go through double.
template <class I>
Result<void> decodeInteger(const Tree& v, I& out, const std::string& path) {
  constexpr std::string_view kWant = std::is_signed_v<I> ? "an integer" : "an unsigned integer";
  const auto fits = [](double d) {
    // Casting an out-of-range double to an integer is undefined, so this check must come before
    // the cast. For int64_t the maximum already rounds up to 2^63 as a double and adding 1.0 does
    // not change it, so the strict comparison admits values below 2^63 and refuses 2^63 itself.
    return std::isfinite(d) && d >= static_cast<double>(std::numeric_limits<I>::min()) &&
           d < static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  };
  if (v.is_null()) return {};
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return Unexpected(typeError(v, path, kWant));
    out = static_cast<I>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (std::is_unsigned_v<I> && i < 0) return Unexpected(typeError(v, path, kWant));
    out = static_cast<I>(i);
  } else if (v.is_number_float() || v.is_string()) {
    std::optional<int64_t> exact;
    const std::optional<double> d =
        v.is_string() ? textNumber(v.get_ref<const std::string&>(), &exact) : std::optional<double>(v.get<double>());
    // A negative text for an unsigned member falls through: "-1" becomes -1.0, fails the lower
    // bound of 0 and is refused instead of wrapping round.
    if (exact && (std::is_signed_v<I> || *exact >= 0)) {
      out = static_cast<I>(*exact);
      return {};
    }
    // Truncation comes before the range check, so -3.7 gives -3, and -0.5 gives 0 even for an
    // unsigned member.
    if (!d || !fits(std::trunc(*d))) return Unexpected(typeError(v, path, kWant));
    out = static_cast<I>(std::trunc(*d));
  } else {
    return Unexpected(typeError(v, path, kWant));
  }
  return {};
}
}  // namespace

Error typeError(const Tree& v, const std::string& path, std::string_view want) {
  // The path is empty only for the root of the tree, which is then called "settings".
  return Errorf("%s: expected %s, got %s", path.empty() ? "settings" : path, want, kindOf(v));
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string memberPath(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

Result<void> decodeValue(const Tree& v, std::string& out, const std::string& path) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? "1" : "0";
  } else if (v.is_number_float()) {
    out = base::PlainFloat(v.get<double>());
  } else if (v.is_number()) {
    out = v.dump();
  } else if (!v.is_null()) {
    return Unexpected(typeError(v, path, "a text"));
  }
  return {};
}

Result<void> decodeValue(const Tree& v, int64_t& out, const std::string& path) { return decodeInteger(v, out, path); }
Result<void> decodeValue(const Tree& v, uint64_t& out, const std::string& path) { return decodeInteger(v, out, path); }

Result<void> decodeValue(const Tree& v, bool& out, const std::string& path) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number()) {
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    // Only these spellings count: "yes" or "tRUE" is an error, not false.
    static const std::map<std::string, bool, std::less<>> kTruths = {
        {"", false},  {"1", true},  {"t", true},  {"T", true},      {"true", true},   {"TRUE", true},  {"True", true},
        {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
    const auto it = kTruths.find(v.get_ref<const std::string&>());
    if (it == kTruths.end()) return Unexpected(typeError(v, path, "a truth value"));
    out = it->second;
  } else if (!v.is_null()) {
    return Unexpected(typeError(v, path, "a truth value"));
  }
  return {};
}

Result<void> decodeValue(const Tree& v, TextList& out, const std::string& path) {
  if (v.is_null()) return {};
  if (v.is_object()) return Unexpected(typeError(v, path, "a list"));
  // Items are gathered aside and moved into out at the end, so a bad item leaves the old list
  // whole.
  TextList list;
  if (v.is_array()) {
    list.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto done = decodeValue(v[i], list[i], base::Sprintf("%s[%d]", path, i)); !done) return done;
    }
  } else if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    // An empty text skips the loop and gives an empty list, not one empty item. Otherwise each
    // comma ends an item, so "a,,b," gives "a", "", "b" and a last "".
    for (size_t start = 0; !text.empty();) {
      const size_t comma = text.find(',', start);
      // Without a further comma the length is huge and substr cuts it at the end of the text.
      list.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    // A lone number or truth value becomes a list of one: 5 gives {"5"}.
    list.emplace_back();
    if (auto done = decodeValue(v, list.back(), path); !done) return done;
  }
  out = std::move(list);
  return {};
}

}  // namespace kestrune::config::decoding
