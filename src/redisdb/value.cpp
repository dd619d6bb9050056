/*
 * Renders floating numbers as the text a Value holds.
 */
#include "src/redisdb/value.h"

#include <fmt/format.h>

#include <string>

#include "src/base/printf.h"

namespace kestrune::redisdb {

Value::Value(double v) : text_(base::PlainFloat(v)) {}

// Goes through the float's shortest text, since widening directly would expose extra digits.
Value::Value(float v) : text_(base::PlainFloat(std::stod(fmt::format("{}", v)))) {}
}  // namespace kestrune::redisdb
