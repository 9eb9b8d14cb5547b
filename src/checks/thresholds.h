#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace taviro::checks {

// Parses a threshold percentage written as a decimal floating-point number: an
// optional sign, digits with an optional fraction and an optional exponent ("90",
// "-87.5", "9e1", "+.5", "5.", "1E-3"), or inf, infinity (optional sign) or nan, in
// any letter case. Nothing else: no blanks, no hexadecimal form, no digit separators,
// no empty text. The result is the nearest double; a value too small for a double
// becomes 0 (or the nearest subnormal). Failure texts, with the input quoted:
//   strconv.ParseFloat: parsing "abc": invalid syntax
//   strconv.ParseFloat: parsing "1e400": value out of range
// Pure and locale-independent; any thread.
util::Status ParseThreshold(std::string_view text, double* value);

}  // namespace taviro::checks
