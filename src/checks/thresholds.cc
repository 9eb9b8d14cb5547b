#include "checks/thresholds.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "util/ascii.h"
#include "util/escape.h"

namespace taviro::checks {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `s` is exactly: sign? (digits ("." digits?)? | "." digits) (e sign? digits)?
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

util::Status SyntaxError(std::string_view text) {
  return util::Status::Error(
      fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", util::Quote(text)));
}

}  // namespace

util::Status ParseThreshold(std::string_view text, double* value) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (util::EqualsIgnoreAsciiCase(body, "inf") || util::EqualsIgnoreAsciiCase(body, "infinity")) {
    *value = negative ? -HUGE_VAL : HUGE_VAL;
    return util::Status::OK();
  }
  if (util::EqualsIgnoreAsciiCase(text, "nan")) {  // no sign before nan
    *value = std::nan("");
    return util::Status::OK();
  }
  if (!IsDecimalNumber(text)) return SyntaxError(text);

  // The grammar is settled; strtod in the "C" locale only converts (never hex or
  // blanks here), rounding to nearest and telling overflow from underflow.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double parsed = c_locale != static_cast<locale_t>(0)
                            ? strtod_l(copy.c_str(), &end, c_locale)
                            : strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return SyntaxError(text);
  if (errno == ERANGE && std::isinf(parsed)) {
    return util::Status::Error(
        fmt::format("strconv.ParseFloat: parsing {}: value out of range", util::Quote(text)));
  }
  *value = parsed;  // an underflow yields 0 or a subnormal, which is no error
  return util::Status::OK();
}

}  // namespace taviro::checks
