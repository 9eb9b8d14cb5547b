#pragma once

#include <cstddef>
#include <string_view>

namespace taviro::checks {

// Decodes the UTF-8 character at the start of the non-empty `s`: returns its length in
// bytes and stores it in `*rune`, or returns 0 when the first byte does not begin a
// valid sequence (a stray continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF, or a sequence cut short). Pure.
size_t DecodeRune(std::string_view s, char32_t* rune);

}  // namespace taviro::checks
