#include "scheduling/tick_math.h"

#include <limits>

namespace taviro::scheduling::tick_math {

using Clock = std::chrono::steady_clock;

Plan AfterExpiry(model::Duration interval) {
  if (interval <= 0) return Plan{Action::kAlwaysReady, 0, false};
  return Plan{Action::kSchedule, interval, false};
}

Plan OnUpdate(model::Duration current, model::Duration next, model::Duration elapsed) {
  if (next == current) return Plan{};
  if (next <= 0) return Plan{Action::kAlwaysReady, 0, false};
  // With a period of zero or less a tick was always waiting, so an expiry has just
  // happened: the new period runs from now.
  if (current <= 0) return Plan{Action::kSchedule, next, true};
  if (elapsed < 0) elapsed = 0;  // the monotonic clock never goes back; be safe anyway
  if (elapsed < next) return Plan{Action::kSchedule, next - elapsed, false};
  return Plan{Action::kFireNow, 0, false};
}

model::Duration Elapsed(Clock::time_point earlier, Clock::time_point later) {
  model::Duration diff;
  if (__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(),
                             &diff)) {
    return later > earlier ? std::numeric_limits<model::Duration>::max()
                           : std::numeric_limits<model::Duration>::min();
  }
  return diff;
}

}  // namespace taviro::scheduling::tick_math
