// Destination: where a platform reply's JSON is decoded to. Wraps a pointer to
// any type nlohmann can read (records with from_json, lists of them,
// string-keyed maps, nlohmann::json itself); an empty Destination discards.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::apiclient {

class Destination {
 public:
  Destination() = default;
  Destination(std::nullptr_t) {}
  template <class T>
  Destination(T* target) {
    if (target == nullptr) return;
    decode_ = [target](const nlohmann::json& j) -> Result<void> {
      try {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
          *target = j;
        } else {
          *target = j.get<T>();
        }
      } catch (const std::exception& e) {
        return Unexpected(Error::New(e.what()));
      }
      return {};
    };
  }

  bool Empty() const { return !decode_; }
  // Decodes `j` into the target; nothing happens for an empty Destination.
  [[nodiscard]] Result<void> Decode(const nlohmann::json& j) const { return decode_ ? decode_(j) : Result<void>(); }

 private:
  std::function<Result<void>(const nlohmann::json&)> decode_;
};
}  // namespace kestrune::apiclient
