// Destination: where a platform reply's JSON is decoded to. Wraps a pointer to
// any type nlohmann can read (records with from_json, lists of them,
// string-keyed maps, nlohmann::json itself), or a reader of the reply's text;
// an empty Destination discards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::apiclient {
namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

// Records found by argument lookup; an rvalue from_json, where a record has
// one, moves the members instead of copying them.
template <class T>
concept OwnFromJson = requires(nlohmann::json&& j, T& t) {
  from_json(std::move(j), t);
};
}  // namespace detail

// As `target = j.get<T>()`, with the same exceptions, but takes what it can
// from `j` instead of copying it: all of a nlohmann::json, the members of
// records with an rvalue from_json, alone or in a std::vector.
template <class T>
void DecodeOwned(nlohmann::json&& j, T& target) {
  using detail::IsVector;
  using detail::OwnFromJson;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    target = std::move(j);
  } else if constexpr (OwnFromJson<T>) {
    T fresh{};
    from_json(std::move(j), fresh);
    target = std::move(fresh);
  } else if constexpr (IsVector<T>::value && OwnFromJson<typename T::value_type>) {
    if (!j.is_array()) {
      target = j.get<T>();  // refused with nlohmann's own message
      return;
    }
    T fresh;
    fresh.reserve(j.size());
    for (auto& element : j) {
      typename T::value_type one{};
      from_json(std::move(element), one);
      fresh.push_back(std::move(one));
    }
    target = std::move(fresh);
  } else {
    target = j.get<T>();
  }
}

class Destination {
 public:
  Destination() = default;
  Destination(std::nullptr_t) {}
  template <class T>
  Destination(T* target) {
    if (target == nullptr) return;
    decode_ = [target](nlohmann::json&& j) -> Result<void> {
      try {
        DecodeOwned(std::move(j), *target);
      } catch (const std::exception& e) {
        return Unexpected(Error::New(e.what()));
      }
      return {};
    };
  }

  // The reply's JSON text as it came, for a reader that keeps the text or
  // parses it its own way; its error is a decoding error. A reply held as a
  // tree (a fake's) reaches it written as text.
  using TextReader = std::function<Result<void>(std::string_view text)>;
  static Destination OfText(TextReader read) {
    Destination d;
    d.decode_ = [read](nlohmann::json&& j) -> Result<void> {
      std::string text;
      try {
        text = j.dump();
      } catch (const std::exception& e) {
        return Unexpected(Error::New(e.what()));
      }
      return read(text);
    };
    d.text_ = std::move(read);
    return d;
  }

  bool Empty() const { return !decode_; }
  // Decodes `j` into the target; nothing happens for an empty Destination.
  [[nodiscard]] Result<void> Decode(const nlohmann::json& j) const {
    return decode_ ? decode_(nlohmann::json(j)) : Result<void>();
  }
  // The same, taking the decoded parts from `j` instead of copying them.
  [[nodiscard]] Result<void> Decode(nlohmann::json&& j) const {
    return decode_ ? decode_(std::move(j)) : Result<void>();
  }
  // True for a reader of text: the reply goes to DecodeText unparsed.
  bool TakesText() const { return static_cast<bool>(text_); }
  [[nodiscard]] Result<void> DecodeText(std::string_view text) const { return text_(text); }

 private:
  std::function<Result<void>(nlohmann::json&&)> decode_;
  TextReader text_;
};
}  // namespace kestrune::apiclient
