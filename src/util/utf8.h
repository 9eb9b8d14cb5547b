#pragma once

#include <cstddef>
#include <string_view>

namespace taviro::util {

// Decodes the UTF-8 character at the start of the non-empty `text`: returns its length
// in bytes and stores it in `*code_point`, or returns 0 when the first byte does not
// begin a valid sequence (a stray continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF, or a sequence cut short). Pure; any thread.
size_t DecodeUtf8(std::string_view text, char32_t* code_point);

}  // namespace taviro::util
