#pragma once

#include <cstdint>
#include <string>

namespace taviro::model {

// A signed count of nanoseconds.
using Duration = int64_t;

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;

// "0s", "999ns", "1.5µs" (U+00B5), "1.234567ms", "30s", "1m0s", "1h2m3.5s",
// "-2562047h47m16.854775808s".
std::string FormatDuration(Duration d);

}  // namespace taviro::model
