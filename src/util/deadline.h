#pragma once

#include <chrono>

namespace taviro::util {

// `from` + `delay` on the monotonic clock, saturating at the ends of the clock instead
// of overflowing: a delay of centuries is a deadline that never comes, a hugely negative
// one a deadline long past. Waits with the result (wait_until) stay correct either way.
// Pure; any thread.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point from,
                                                    std::chrono::nanoseconds delay);

}  // namespace taviro::util
