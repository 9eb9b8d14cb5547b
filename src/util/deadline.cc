#include "util/deadline.h"

#include <type_traits>

namespace taviro::util {

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point from,
                                                    std::chrono::nanoseconds delay) {
  using Clock = std::chrono::steady_clock;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>,
                "steady_clock counts nanoseconds here");
  Clock::duration::rep sum;
  if (__builtin_add_overflow(from.time_since_epoch().count(), delay.count(), &sum)) {
    return delay.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

}  // namespace taviro::util
