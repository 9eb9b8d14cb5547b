// Threshold percentages from check parameters. Properties: accepted exactly when the
// text is a decimal number (sign, digits with optional fraction, optional exponent),
// inf/infinity with optional sign or nan, in any letter case; a well-formed number is
// refused only as out of range; an accepted number is the nearest double, as the C
// library reads it; a refusal names the conversion and leaves the value alone.

#include <stdlib.h>

#include <cmath>
#include <string>

#include "checks/thresholds.h"
#include "fuzz/fuzz_check.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

enum class Form { kNone, kDecimal, kInfinity, kNan };

Form Classify(std::string_view s) {
  if (Lower(s) == "nan") return Form::kNan;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const std::string word = Lower(body);
  if (word == "inf" || word == "infinity") return Form::kInfinity;
  size_t i = 0, digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return Form::kNone;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exponent;
    if (exponent == 0) return Form::kNone;
  }
  return i == body.size() ? Form::kDecimal : Form::kNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = taviro::fuzz::AsText(data, size);
  double value = 12345.0;
  const taviro::util::Status s = taviro::checks::ParseThreshold(text, &value);
  const Form form = Classify(text);
  if (!s.ok()) {
    FUZZ_CHECK(value == 12345.0);
    FUZZ_CHECK(s.message().rfind("strconv.ParseFloat: parsing \"", 0) == 0);
    const bool range = s.message().size() >= 20 && s.message().compare(s.message().size() - 20, 20,
                                                                       ": value out of range") == 0;
    FUZZ_CHECK(form == (range ? Form::kDecimal : Form::kNone));
    return 0;
  }
  switch (form) {
    case Form::kNone:
      FUZZ_CHECK(!"accepted a text outside the grammar");
      break;
    case Form::kNan:
      FUZZ_CHECK(std::isnan(value));
      break;
    case Form::kInfinity:
      FUZZ_CHECK(std::isinf(value) && (value < 0) == (text[0] == '-'));
      break;
    case Form::kDecimal: {
      const std::string copy(text);
      const double expected = strtod(copy.c_str(), nullptr);
      FUZZ_CHECK(!std::isinf(expected));
      FUZZ_CHECK(value == expected && std::signbit(value) == std::signbit(expected));
      break;
    }
  }
  return 0;
}
