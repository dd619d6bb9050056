/*
 * Turns one log entry into a single newline-terminated line, either key=value text or a JSON
 * object. Both forms pass the fields through sortedFields, which orders them and moves them off
 * the names time, msg and level. The text form writes those three ahead of the fields, while the
 * JSON form sorts them in among the rest. The functions share no state, and the sorted map only
 * points at values that live elsewhere during the call.
 */
#include "src/logger/format.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/local_time.h"
#include "src/base/printf.h"

namespace kestrune::logger {
namespace {

// Decides whether a value can stand unquoted. Spaces, '=', ':' and non-ASCII bytes fail the test,
// so a time such as 10:20:30 gets quoted; so does empty text.
bool isBare(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
}

void appendValue(std::string& out, std::string_view s) {
  if (isBare(s)) {
    out += s;
  } else {
    out += base::Quote(s);
  }
}

std::string valueText(const nlohmann::json& v) {
  // Taken raw, because dump() would add quotes that appendValue would then quote again.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

// Fields sorted by key, clashing keys renamed "fields.<key>".
std::map<std::string, const nlohmann::json*> sortedFields(const Fields& fields) {
  std::map<std::string, const nlohmann::json*> out;
  // Assignment lets the last of several equal keys win: id=1 followed by id=2 leaves id=2. The map
  // holds addresses into `fields`, which must outlive it.
  for (const auto& [key, value] : fields) {
    if (key == "time" || key == "msg" || key == "level") {
      out["fields." + key] = &value;
    } else {
      out[key] = &value;
    }
  }
  return out;
}

// nlohmann escapes quotes, backslashes and control characters; we add the HTML-safe three.
void appendJsonValue(std::string& out, const nlohmann::json& v) { base::AppendHtmlSafeJson(out, v); }

void appendJsonString(std::string& out, std::string_view s) { appendJsonValue(out, nlohmann::json(std::string(s))); }
}  // namespace

std::string Rfc3339Local(std::time_t t) { return base::Rfc3339Local(t); }

std::string TextLine(std::string_view time, Level level, std::string_view msg, const Fields& fields) {
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  out += "time=";
  appendValue(out, time);
  out += " level=";
  out += LevelText(level);
  // An empty message is left out here, whereas JsonLine writes it as an empty string.
  if (!msg.empty()) {
    out += " msg=";
    appendValue(out, msg);
  }
  for (const auto& [key, value] : sortedFields(fields)) {
    out += ' ';
    out += key;
    out += '=';
    appendValue(out, valueText(*value));
  }
  out += '\n';
  return out;
}

std::string JsonLine(std::string_view time, Level level, std::string_view msg, const Fields& fields) {
  auto sorted = sortedFields(fields);
  const nlohmann::json level_text = std::string(LevelText(level));
  const nlohmann::json msg_text = std::string(msg);
  const nlohmann::json time_text = std::string(time);
  // These overwrite nothing, since fields with the same names were renamed before. The three
  // locals must live until the loop ends, as the map keeps their addresses. With fields "app" and
  // "user_id" the order becomes app, level, msg, time, user_id.
  sorted["level"] = &level_text;
  sorted["msg"] = &msg_text;
  sorted["time"] = &time_text;
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : sorted) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJsonValue(out, *value);
  }
  out += "}\n";
  return out;
}
}  // namespace kestrune::logger
