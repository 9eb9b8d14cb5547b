#include "util/escape.h"

#include <fmt/format.h>

#include <iterator>

#include "util/utf8.h"

namespace taviro::util {
namespace {

// Code points above ASCII that do not print on their own: C1 controls, blanks other
// than the space, format characters, separators, private use and noncharacters.
bool IsNonPrinting(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
         (c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0xFFFE || c == 0xFFFF || (c >= 0xE0000 && c <= 0xE007F) || c >= 0xF0000;
}

// Appends the escape of an ASCII control character (below 0x20, or DEL).
void AppendControl(unsigned char c, std::string* out) {
  switch (c) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
    default:
      fmt::format_to(std::back_inserter(*out), "\\x{:02x}", c);
  }
}

void AppendCodePointEscape(char32_t c, std::string* out) {
  if (c < 0x10000) {
    fmt::format_to(std::back_inserter(*out), "\\u{:04x}", static_cast<unsigned>(c));
  } else {
    fmt::format_to(std::back_inserter(*out), "\\U{:08x}", static_cast<unsigned>(c));
  }
}

// Appends the first character of `text` escaped for a literal enclosed in `quote`;
// returns the number of bytes it took from `text`. REQUIRES: `text` is not empty.
size_t AppendQuotedCharacter(std::string_view text, char quote, std::string* out) {
  char32_t c = 0;
  const size_t length = DecodeUtf8(text, &c);
  if (length == 0) {
    fmt::format_to(std::back_inserter(*out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
    return 1;
  }
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(c));
  } else if (c < 0x20 || c == 0x7F) {
    AppendControl(static_cast<unsigned char>(c), out);
  } else if (IsNonPrinting(c)) {
    AppendCodePointEscape(c, out);
  } else {
    out->append(text.substr(0, length));
  }
  return length;
}

// True for a byte that may start something AppendOneLine() escapes: an ASCII control,
// or the lead byte of C1 controls (0xC2) and of the separators (0xE2).
bool MayNeedEscape(unsigned char b) { return b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xE2; }

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) text.remove_prefix(AppendQuotedCharacter(text, '"', &out));
  out.push_back('"');
  return out;
}

std::string QuoteCharacter(std::string_view text) {
  std::string out = "'";
  if (!text.empty()) AppendQuotedCharacter(text, '\'', &out);
  out.push_back('\'');
  return out;
}

void AppendOneLine(std::string_view text, std::string* out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t plain = i;  // copy runs that need nothing at once
    while (plain < text.size() && !MayNeedEscape(static_cast<unsigned char>(text[plain]))) {
      ++plain;
    }
    out->append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      AppendControl(b, out);
      ++i;
      continue;
    }
    char32_t c = 0;
    const size_t length = DecodeUtf8(text.substr(i), &c);
    if (length != 0 && ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)) {
      AppendCodePointEscape(c, out);
      i += length;
    } else {
      out->push_back(static_cast<char>(b));
      ++i;
    }
  }
}

}  // namespace taviro::util
