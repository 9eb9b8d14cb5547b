#pragma once

// An independent UTF-8 reader for the fuzz properties: the input with every byte that
// does not begin a well-formed sequence (stray continuation, overlong form, surrogate,
// above U+10FFFF, cut short) replaced by U+FFFD, one replacement per such byte.

#include <string>
#include <string_view>

namespace taviro::fuzz {

// The length of the well-formed sequence at the start of `s`, or 0.
inline size_t SequenceLength(std::string_view s) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (b == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (b == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

inline std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const size_t len = SequenceLength(s);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace taviro::fuzz
