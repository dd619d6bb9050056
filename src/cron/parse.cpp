/*
 * Turns the text of a cron expression into a Schedule made of bit masks, or into an error.
 * ParseSchedule splits the text at blanks and sends "@every" to the duration reader; the other
 * descriptors are swapped for six stored fields and read like typed ones. A field is cut at its
 * commas, its items become masks with one bit per value, and the masks are joined by OR.
 * ScheduleBuilder then shifts the weekday masks to 0 = Sunday and derives the flags from the
 * finished masks. The first failure ends the parse and is passed up.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "src/cron/civil.h"
#include "src/cron/schedule.h"

namespace kestrune::cron {
namespace {

struct Field {
  const char* name;
  int min, max;
  const std::array<std::string_view, 12>* names;  // value of names[i] is min + i
  bool zero_too = false;                          // 0 is read as min, besides min..max
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Twelve slots, so that both name tables fit the pointer type in Field. The last five stay empty
// and value() skips them.
constexpr std::array<std::string_view, 12> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

constexpr Field kFields[5] = {
    {"second", 0, 59, nullptr},       {"minute", 0, 59, nullptr},     {"hour", 0, 23, nullptr},
    {"day-of-month", 1, 31, nullptr}, {"month", 1, 12, &kMonthNames},
};

struct Bits {
  uint64_t bits = 0;  // bit n = value n
  // Kept apart from `bits` because the date of "nL" changes from month to month, and a list such
  // as "2,6L" needs both.
  uint64_t last = 0;  // day of week: bit n = "nL"
  bool star = false;  // every value, written "*" or "?" without a step above 1
};

// How one field is read; only the day of week differs between dialects.
struct FieldRules {
  bool last_items = false;  // "xL" items
  bool skip_empty = false;  // empty list items are absent
};

// Parts of `text` between `sep`s, one after the other, without allocating.
class Parts {
 public:
  Parts(std::string_view text, char sep) : rest_(text), sep_(sep) {}
  bool Next(std::string_view& part) {
    if (done_) return false;
    const size_t at = rest_.find(sep_);
    part = rest_.substr(0, at);
    if (at == std::string_view::npos) {
      // The end is a flag, not an empty rest_, because what follows the last separator still
      // counts as a part: "1," gives "1" and then "".
      done_ = true;
    } else {
      rest_.remove_prefix(at + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};

size_t countOf(std::string_view text, char c) { return static_cast<size_t>(std::count(text.begin(), text.end(), c)); }

// The blank-separated words of `text`: the first six kept, all counted.
struct Words {
  std::array<std::string_view, 6> word;
  size_t count = 0;
};

// The words are views into `text`, which must outlive them. Words past the sixth are counted but
// not stored, so the caller can still report that it found 7.
Words splitBlanks(std::string_view text) {
  Words words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      if (words.count < words.word.size()) words.word[words.count] = text.substr(start, i - start);
      ++words.count;
    }
  }
  return words;
}

// `upper` must already be in capitals, as only `a` is converted. The lengths must agree, so
// "MONDAY" does not pass for "MON".
bool sameLetters(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != upper[i]) return false;
  }
  return true;
}

std::optional<int> number(std::string_view text) {
  int v = 0;
  // Nine digits always fit an int, and leave room for item() to add such a step to a field value
  // without overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end is compared to refuse "1.5".
  // It does accept a minus sign, so "-0" has to be refused by its first character.
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-') return std::nullopt;
  return v;
}

// `text` is the whole field rather than the item: for "1,60" the message quotes "1,60" and
// `problem` names the 60.
Error fieldError(const Field& f, std::string_view text, const std::string& problem) {
  return Errorf("%s field \"%s\": %s", f.name, text, problem);
}

Result<int> value(const Field& f, std::string_view field, std::string_view text) {
  std::optional<int> v = number(text);
  if (!v && f.names != nullptr) {
    for (size_t i = 0; i < f.names->size(); ++i) {
      // Without the test for an empty name, an empty text would equal the unused slots of
      // kDayNames and be reported as out of range instead of as no valid value.
      if (!(*f.names)[i].empty() && sameLetters(text, (*f.names)[i])) v = f.min + static_cast<int>(i);
    }
  }
  if (!v) return Unexpected(fieldError(f, field, base::Sprintf("\"%s\" is not a valid value", text)));
  // Must come before the range check, which would refuse 0 when min is 1. Ranges and steps then
  // start from min: with weekday base 1, "0-2" is read as "1-2" and "0/2" as "1/2".
  if (f.zero_too && *v == 0) return f.min;
  if (*v < f.min || *v > f.max) {
    return Unexpected(fieldError(f, field, base::Sprintf("%d is out of range %d-%d", *v, f.min, f.max)));
  }
  return *v;
}

// One list item: "*", "?", "a" or "a-b", optionally followed by "/step".
Result<Bits> item(const Field& f, std::string_view field, std::string_view text) {
  if (text.empty()) return Unexpected(fieldError(f, field, "empty list item"));
  if (countOf(text, '/') > 1) return Unexpected(fieldError(f, field, "more than one \"/\""));
  const size_t slash = text.find('/');
  const std::string_view range = text.substr(0, slash);
  int low = f.min, high = f.max, step = 1;
  bool star = range == "*" || range == "?";
  const size_t dash = range.find('-');
  if (!star) {
    if (countOf(range, '-') > 1) return Unexpected(fieldError(f, field, "more than one \"-\""));
    // Without a dash this takes the whole range text. A leading dash leaves the start empty, so
    // "-1" is refused here.
    auto lo = value(f, field, range.substr(0, dash));
    if (!lo) return Unexpected(lo.error());
    low = high = *lo;
    if (dash != std::string_view::npos) {
      auto hi = value(f, field, range.substr(dash + 1));
      if (!hi) return Unexpected(hi.error());
      high = *hi;
      // Ranges do not wrap around: "FRI-MON" is refused, as 5 comes after 1 with weekday base 0.
      if (low > high) {
        return Unexpected(fieldError(f, field, base::Sprintf("range start %d is after its end %d", low, high)));
      }
    }
  }
  if (slash != std::string_view::npos) {
    const std::string_view step_text = text.substr(slash + 1);
    const std::optional<int> s = number(step_text);
    // A step of 0 would keep the loop below from ever ending.
    if (!s || *s == 0) {
      return Unexpected(fieldError(f, field, base::Sprintf("step \"%s\" is not a positive number", step_text)));
    }
    step = *s;
    if (!star && dash == std::string_view::npos) high = f.max;  // "a/step" runs to the end
    star = star && step == 1;
  }
  Bits out;
  out.star = star;
  // "5-10/2" sets bits 5, 7 and 9; "55/10" in the seconds sets 55 alone, since 65 is past 59. The
  // shift stays below 64 because `high` is at most 59.
  for (int v = low; v <= high; v += step) out.bits |= uint64_t{1} << v;
  return out;
}

// "xL": the last weekday x of the month.
Result<Bits> lastItem(const Field& f, std::string_view field, std::string_view text) {
  // What stands before the "L" must be a single value, so "2-6L" fails on "2-6".
  auto v = value(f, field, text.substr(0, text.size() - 1));
  if (!v) return Unexpected(v.error());
  Bits out;
  out.last = uint64_t{1} << *v;
  return out;
}

// A lone "L" is left to item(), which refuses it. "JUL" ends in this letter too, so the test may
// only be applied where last_items is set.
bool isLastItem(std::string_view text) { return text.size() > 1 && (text.back() == 'L' || text.back() == 'l'); }

Result<Bits> field(const Field& f, std::string_view text, FieldRules rules) {
  Bits all;
  bool any = false;
  Parts parts(text, ',');
  for (std::string_view part; parts.Next(part);) {
    if (part.empty() && rules.skip_empty) continue;
    auto bits = rules.last_items && isLastItem(part) ? lastItem(f, text, part) : item(f, text, part);
    if (!bits) return Unexpected(bits.error());
    any = true;
    all.bits |= bits->bits;
    all.last |= bits->last;
    all.star = all.star || bits->star;
  }
  // Reached when skip_empty has dropped all the items, as in ","; without that rule the empty item
  // was already refused above.
  if (!any) return Unexpected(fieldError(f, text, "no list item"));
  return all;
}

// Weekday values as bits 0 = Sunday .. 6 = Saturday.
uint8_t weekdays(uint64_t value_bits, int base) { return static_cast<uint8_t>(value_bits >> base); }

Field weekdayField(int base) { return {"day-of-week", base, 6 + base, &kDayNames, base != 0}; }

// Go-style duration: ("1.5h", "1h30m", "90s", "300ms"); the sum in seconds.
std::optional<long double> durationSeconds(std::string_view text) {
  struct Unit {
    std::string_view name;
    long double seconds;
  };
  // The two microsecond spellings that look alike are different characters, the micro sign and the
  // Greek mu. Units are compared whole, so "ms" is not taken for "m".
  static constexpr Unit kUnits[] = {{"ns", 1e-9L}, {"us", 1e-6L}, {"µs", 1e-6L}, {"μs", 1e-6L},
                                    {"ms", 1e-3L}, {"s", 1},      {"m", 60},     {"h", 3600}};
  long double sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    const std::string number_text(text.substr(0, i));
    // strtold would not report a second dot: it would read "1.2.3" as 1.2 and stop there.
    if (number_text.empty() || number_text == "." || std::count(number_text.begin(), number_text.end(), '.') > 1) {
      return std::nullopt;
    }
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && !std::isdigit(static_cast<unsigned char>(text[u])) && text[u] != '.') ++u;
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    const Unit* found = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit) found = &candidate;
    }
    if (found == nullptr) return std::nullopt;
    // "1h30m" adds 1 * 3600 and 30 * 60 to give 5400, the same as "1.5h".
    total += std::strtold(number_text.c_str(), nullptr) * found->seconds;
    // The bound also keeps the result inside int32_t, to which ParseSchedule casts it.
    if (total > 2e9L) return std::nullopt;  // beyond what a schedule keeps (some 63 years)
  }
  return sign * total;
}

// These are read with the caller's options. "@weekly" is written with 0 because that is Sunday
// under both weekday bases, while 1 would be Monday with base 0.
constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"}, {"@weekly", "0 0 0 * * 0"},
    {"@daily", "0 0 0 * * *"},  {"@midnight", "0 0 0 * * *"}, {"@hourly", "0 0 * * * *"},
};
}  // namespace

class ScheduleBuilder {
 public:
  static Result<Schedule> FromFields(const std::array<std::string_view, 6>& words, const ParseOptions& options) {
    Schedule s;
    Bits bits[6];
    const FieldRules plain{.skip_empty = options.skip_empty_items};
    for (int i = 0; i < 6; ++i) {
      const bool dow = i == 5;
      FieldRules rules = plain;
      rules.last_items = dow && options.last_weekday;
      // kFields ends with the month; the weekday's entry is built here because its range depends
      // on the options.
      auto parsed = field(dow ? weekdayField(options.weekday_base) : kFields[i], words[i], rules);
      if (!parsed) return Unexpected(parsed.error());
      bits[i] = *parsed;
    }
    s.second_ = bits[0].bits;
    s.minute_ = bits[1].bits;
    s.hour_ = static_cast<uint32_t>(bits[2].bits);
    s.dom_ = static_cast<uint32_t>(bits[3].bits);
    s.month_ = static_cast<uint16_t>(bits[4].bits);
    // With base 1, "2-6" sets bits 2 to 6, and the shift makes them 1 to 5, Monday to Friday.
    s.dow_ = weekdays(bits[5].bits, options.weekday_base);
    s.last_dow_ = weekdays(bits[5].last, options.weekday_base);
    if (bits[3].star) s.flags_ |= Schedule::kDomStar;
    if (bits[5].star) s.flags_ |= Schedule::kDowStar;
    // The mask is compared, not the spelling, so "0-23" sets the flag just as "*" does.
    if (s.hour_ == (uint32_t{1} << 24) - 1) s.flags_ |= Schedule::kAllHours;
    // Has to follow the star flags, which neverMatches reads.
    if (neverMatches(s)) s.flags_ |= Schedule::kNever;
    return s;
  }

  static Schedule Every(int32_t seconds) {
    Schedule s;
    s.every_ = seconds;
    return s;
  }

 private:
  // Only a day of month that no chosen month has (and no weekday to fall back on).
  static bool neverMatches(const Schedule& s) {
    if ((s.flags_ & Schedule::kDomStar) || !(s.flags_ & Schedule::kDowStar)) return false;
    for (int m = 1; m <= 12; ++m) {
      if (!(s.month_ & (1u << m))) continue;
      // 2000 is a leap year, so 29 February counts as possible. February gives 2^30 - 2, which is
      // bits 1 to 29, and day 30 falls outside it.
      const uint64_t days_of_month = (uint64_t{1} << (civil::DaysInMonth(2000, m) + 1)) - 2;
      if (s.dom_ & days_of_month) return false;
    }
    return true;
  }
};

Result<Schedule> ParseSchedule(std::string_view spec, const ParseOptions& options) {
  if (options.weekday_base != 0 && options.weekday_base != 1) {
    return Unexpected(Errorf("weekday base %d is neither 0 nor 1", options.weekday_base));
  }
  const Words words = splitBlanks(spec);
  if (words.count == 0) return Unexpected(Error::New("empty cron expression"));
  if (words.word[0][0] == '@') {
    if (words.word[0] == "@every") {
      // Cut from `spec` instead of taken from the second word, so that the error quotes everything
      // after "@every", as in "1h 5m".
      std::string_view arg = spec.substr(spec.find("@every") + 6);
      while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.front()))) arg.remove_prefix(1);
      while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.back()))) arg.remove_suffix(1);
      const auto seconds = durationSeconds(arg);
      if (words.count != 2 || !seconds) {
        return Unexpected(Errorf("@every: \"%s\" is not a duration such as 90s, 1h30m or 1.5h", arg));
      }
      // 2.9s is floored to 2, and 500ms is floored to 0 and then raised to 1. every_ must stay
      // above 0, because IsConstantDelay tells these schedules apart by it.
      return ScheduleBuilder::Every(std::max<int32_t>(1, static_cast<int32_t>(std::floor(*seconds))));
    }
    for (const auto& [name, fields] : kDescriptors) {
      if (words.count == 1 && words.word[0] == name) {
        return ScheduleBuilder::FromFields(splitBlanks(fields).word, options);
      }
    }
    return Unexpected(Errorf("unknown descriptor \"%s\"", spec));
  }
  if (words.count != 6) {
    return Unexpected(Errorf("expected 6 fields (second minute hour day-of-month month day-of-week), found %d: \"%s\"",
                             words.count, spec));
  }
  return ScheduleBuilder::FromFields(words.word, options);
}
}  // namespace kestrune::cron
