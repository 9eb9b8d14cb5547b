/*
 * Decodes one UTF-8 sequence. The lead byte picks the length and gives its payload bits, and the
 * allowed range of the second byte is narrowed where that byte could form an overlong value, a
 * surrogate, or a value above U+10FFFF.
 */
#include "util/utf8.h"

#include <cstdint>

namespace taviro::util {

size_t DecodeUtf8(std::string_view text, char32_t* code_point) {
  const auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length;
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    // Example for E2 82 AC: value starts at 2, becomes (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
    // 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  *code_point = value;
  return length;
}

}  // namespace taviro::util
