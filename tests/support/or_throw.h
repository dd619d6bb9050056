// For set-up steps of fixtures and benchmarks that cannot go on without their
// value: a failed step becomes a std::runtime_error that names it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/error.h"

namespace kestrune::testing {

template <class T>
T OrThrow(Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().Text());
  return std::move(*result);
}

inline void OrThrow(const Result<void>& result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().Text());
}
}  // namespace kestrune::testing
