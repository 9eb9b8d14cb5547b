#pragma once

// A property that must hold for every input: on failure the fuzzer reports the input
// as a crash (abort), with the condition and its place.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace taviro::fuzz {

inline std::string_view AsText(const unsigned char* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The reference readers' own line splitting: the line that starts at `*start` (up to
// '\n' or the end), moving `*start` past it; false once the text is used up.
inline bool NextLine(std::string_view text, size_t* start, std::string_view* line) {
  if (*start >= text.size()) return false;
  size_t end = text.find('\n', *start);
  if (end == std::string_view::npos) end = text.size();
  *line = text.substr(*start, end - *start);
  *start = end + 1;
  return true;
}

}  // namespace taviro::fuzz
