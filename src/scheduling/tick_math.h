#pragma once

#include <chrono>

#include "model/duration_text.h"

namespace taviro::scheduling::tick_math {

// The decisions of the Repeater, as pure arithmetic on durations. The Repeater applies
// them under its lock; keeping them here lets a table test every case without waiting.

enum class Action {
  kNothing,      // leave the pending expiry as it is
  kSchedule,     // (re)arm the single expiry `delay` from now; no tick now
  kFireNow,      // expire at once on the caller's thread (tick now, next a full period later)
  kAlwaysReady,  // period of zero or less: keep one tick always waiting, arm no expiry
};

struct Plan {
  Action action = Action::kNothing;
  model::Duration delay = 0;  // for kSchedule: from now
  // For kSchedule: the current time becomes the last expiry. Set when the period leaves
  // the always-ready state, whose expiries conceptually fall due continuously.
  bool restart = false;

  bool operator==(const Plan&) const = default;
};

// Start, and the rearming after each expiry: the next expiry a full period from now, or
// always ready for a period of zero or less.
Plan AfterExpiry(model::Duration interval);

// UpdateInterval(next) while the period is `current` and `elapsed` has passed since the
// last expiry (or the start). The same period changes nothing; a period that has not yet
// run out since the last expiry moves the expiry to last expiry + next; one that has run
// out expires at once.
Plan OnUpdate(model::Duration current, model::Duration next, model::Duration elapsed);

// Nanoseconds from `earlier` to `later`, saturating.
model::Duration Elapsed(std::chrono::steady_clock::time_point earlier,
                        std::chrono::steady_clock::time_point later);

// The period of a check: `interval_seconds` whole seconds, computed in 64 bits.
inline model::Duration CheckPeriod(int32_t interval_seconds) {
  return static_cast<model::Duration>(interval_seconds) * model::kSecond;
}

}  // namespace taviro::scheduling::tick_math
