#pragma once

#include <cstdint>

#include "model/duration_text.h"
#include "model/records.h"
#include "model/time_text.h"
#include "model/uuid.h"

namespace taviro::coordinator_server {

// Told the same refresh period, every agent of a fleet started together would ask again
// at the same second. Each subject's `Expires` is therefore moved by an offset of its
// own, fixed for its ID: the same on every call, on every Coordinator instance and after
// a restart, so one subject refreshes at a steady period while a fleet's refreshes fall
// evenly over a window of ±10 % of the period.

// The offset for `subject` in nanoseconds, within ±refresh_seconds/10 (both ends
// included). REQUIRES: refresh_seconds >= 0.
int64_t RefreshSpreadNanos(const model::Uuid& subject, int refresh_seconds);

// now + refresh_seconds + RefreshSpreadNanos(subject, refresh_seconds).
model::Time SpreadExpiry(const model::Uuid& subject, int refresh_seconds, const model::Time& now);

}  // namespace taviro::coordinator_server
