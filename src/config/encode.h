// A record written as JSON by its member table: members in declared order
// under their table names, maps with sorted keys, absent optional values as
// null, and, when asked, secret members masked (an empty secret stays empty).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/config/members.h"

namespace kestrune::config {

using OrderedTree = nlohmann::ordered_json;

// What a masked secret member shows instead of its value.
inline constexpr std::string_view kSecretMask = "******";

enum class Secrets { kShow, kMask };

namespace encoding {
class Encoder {
 public:
  explicit Encoder(Secrets secrets) : mask_(secrets == Secrets::kMask) {}

  OrderedTree Value(const std::string& v, bool secret) const {
    return mask_ && secret && !v.empty() ? std::string(kSecretMask) : v;
  }
  OrderedTree Value(int64_t v, bool) const { return v; }
  OrderedTree Value(uint64_t v, bool) const { return v; }
  OrderedTree Value(bool v, bool) const { return v; }

  template <class T>
  OrderedTree Value(const std::optional<T>& v, bool secret) const {
    return v ? Value(*v, secret) : OrderedTree(nullptr);
  }
  template <class T>
  OrderedTree Value(const std::vector<T>& v, bool secret) const {
    OrderedTree list = OrderedTree::array();
    for (const auto& item : v) list.push_back(Value(item, secret));
    return list;
  }
  template <class T>
  OrderedTree Value(const std::map<std::string, T>& v, bool secret) const {
    OrderedTree map = OrderedTree::object();
    for (const auto& [key, item] : v) map[key] = Value(item, secret);
    return map;
  }
  template <Record R>
  OrderedTree Value(const R& record, bool) const {
    OrderedTree section = OrderedTree::object();
    visitMembers(record, [&](std::string_view name, const auto& member, bool secret = false) {
      section[std::string(name)] = Value(member, secret);
    });
    return section;
  }

 private:
  bool mask_;
};
}  // namespace encoding

template <Record R>
OrderedTree Encode(const R& record, Secrets secrets) {
  return encoding::Encoder(secrets).Value(record, false);
}
}  // namespace kestrune::config
