/*
 * Answers a query over a JSON list in fixed stages: filter, sort, count, skip and limit, then
 * projection. ApplyQuery checks the shape of the query and gathers pointers to the records that
 * match, and the later stages work on those pointers until the answer is copied out. Filtering and
 * sorting reach nested values through the same dotted-path lookup, while projection works on
 * top-level keys only. Errors come back as an Unexpected result, and no state is kept between
 * calls.
 */
#include "tools/platform-sim/query.h"

#include <algorithm>
#include <cmath>

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// Follows a dotted path ("a.b") through objects; null when it leads nowhere.
const json* lookup(const json& record, const std::string& path) {
  const json* at = &record;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // Without a further dot the length is npos, which takes the rest of the path. For "a.b" the
    // keys are "a" (length 1 - 0) and then "b".
    std::string key = path.substr(start, dot == std::string::npos ? dot : dot - start);
    // An array or a plain value in the middle of the path ends the search too, since only objects
    // have keys to follow.
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

// A path that leads nowhere equals null, so {"missing": null} matches records without that key as
// well as those that hold null.
bool sameValue(const json* value, const json& want) {
  if (value == nullptr) return want.is_null();
  return *value == want;
}

// All conditions must hold, and an empty filter matches every record. A condition that is an
// object is read as operators, never as a value to compare with.
[[nodiscard]] Result<bool> matches(const json& record, const json& filter) {
  for (const auto& [path, want] : filter.items()) {
    const json* value = lookup(record, path);
    if (!want.is_object()) {
      if (!sameValue(value, want)) return false;
      continue;
    }
    for (const auto& [op, operand] : want.items()) {
      if (op != "$in") return Unexpected(Errorf("unsupported filter operator %s", op));
      if (!operand.is_array()) return Unexpected(Errorf("filter %s: $in wants a list", path));
      bool any = std::any_of(operand.begin(), operand.end(), [&](const json& item) { return sameValue(value, item); });
      if (!any) return false;
    }
  }
  return true;
}

// Only true and non-zero numbers count; strings, null and objects do not.
bool truthy(const json& v) { return v.is_boolean() ? v.get<bool>() : v.is_number() ? v.get<double>() != 0 : false; }

// Inclusive projection keeps the named keys and "id"; exclusive drops the named keys.
json project(const json& record, const json& projection) {
  // One truthy entry makes the whole projection inclusive, and falsy entries beside it then add
  // nothing.
  bool inclusive = std::any_of(projection.begin(), projection.end(), truthy);
  if (!inclusive) {
    json out = record;
    for (const auto& [key, keep] : projection.items()) out.erase(key);
    return out;
  }
  json out = json::object();
  for (const auto& [key, keep] : projection.items()) {
    if (truthy(keep) && record.contains(key)) out[key] = record[key];
  }
  if (record.contains("id")) out["id"] = record["id"];
  return out;
}

void sortRecords(std::vector<const json*>& list, const json& sort) {
  std::stable_sort(list.begin(), list.end(), [&](const json* a, const json* b) {
    for (const auto& [path, direction] : sort.items()) {
      const json* x = lookup(*a, path);
      const json* y = lookup(*b, path);
      // A missing value is compared as null, which the JSON library orders before numbers and
      // strings, so such records come first when ascending.
      json vx = x ? *x : json(), vy = y ? *y : json();
      if (vx == vy) continue;
      bool less = vx < vy;
      // Negating `less` is a valid descending order only because equal values were skipped above;
      // otherwise two equal records would each come before the other.
      return direction.is_number() && direction.get<double>() < 0 ? !less : less;
    }
    return false;
  });
}

int64_t intOption(const json& query, const char* key) {
  auto it = query.find(key);
  return it != query.end() && it->is_number() ? it->get<int64_t>() : 0;
}
}  // namespace

Result<QueryResult> ApplyQuery(const json& records, const json& query) {
  if (!query.is_null() && !query.is_object()) {
    return Unexpected(Errorf("query is not an object: %s", query.dump()));
  }
  const json options = query.is_null() ? json::object() : query;
  const json filter = options.value("filter", json::object());
  if (!filter.is_object()) return Unexpected(Errorf("filter is not an object: %s", filter.dump()));

  // Pointers into `records`: a flow list can be large, and only what is answered is copied.
  std::vector<const json*> kept;
  for (const json& record : records) {
    auto ok = matches(record, filter);
    if (!ok) return Unexpected(ok.error());
    if (*ok) kept.push_back(&record);
  }
  if (auto sort = options.find("sort"); sort != options.end() && sort->is_object()) {
    sortRecords(kept, *sort);
  }
  // The count is taken here, before paging, so a caller that gets one page still learns the total.
  QueryResult result{json::array(), static_cast<int64_t>(kept.size())};
  // A negative skip starts at the first record; a limit of zero or less, or none, means no limit.
  const int64_t skip = std::max<int64_t>(0, intOption(options, "skip"));
  const int64_t limit = intOption(options, "limit");
  const json projection = options.value("project", json::object());
  for (int64_t i = skip; i < static_cast<int64_t>(kept.size()); ++i) {
    if (limit > 0 && static_cast<int64_t>(result.records.size()) >= limit) break;
    result.records.push_back(projection.is_object() && !projection.empty() ? project(*kept[i], projection) : *kept[i]);
  }
  return result;
}

std::string IdText(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_float()) {
    double v = id.get<double>();
    // Below 9.0e15 a double holds whole numbers exactly and the cast to int64_t cannot overflow.
    // So 5.0 gives "5", where dump() would give "5.0".
    if (std::trunc(v) == v && std::abs(v) < 9.0e15) return std::to_string(static_cast<int64_t>(v));
  }
  return id.dump();
}
}  // namespace kestrune::platformsim
