#include "checks/thresholds.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "checks/utf8_text.h"

namespace taviro::checks {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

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

// Unicode characters shown escaped in a quoted text besides the controls: separators,
// format characters and private use. Close to, not exactly, the set of unprintable
// characters; a threshold is ASCII in practice.
bool IsUnprintable(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         r == 0xFFFE || r == 0xFFFF || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

util::Status SyntaxError(std::string_view text) {
  return util::Status::Error(
      fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", QuoteText(text)));
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t r = 0;
    size_t len = DecodeRune(text.substr(pos), &r);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    std::string_view encoded = text.substr(pos, len);
    pos += len;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (IsUnprintable(r)) {
      out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                         : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    } else {
      out += encoded;
    }
  }
  out += '"';
  return out;
}

util::Status ParseThreshold(std::string_view text, double* value) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    *value = negative ? -HUGE_VAL : HUGE_VAL;
    return util::Status::OK();
  }
  if (EqualsIgnoreCase(text, "nan")) {  // no sign before nan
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
        fmt::format("strconv.ParseFloat: parsing {}: value out of range", QuoteText(text)));
  }
  *value = parsed;  // an underflow yields 0 or a subnormal, which is no error
  return util::Status::OK();
}

}  // namespace taviro::checks
