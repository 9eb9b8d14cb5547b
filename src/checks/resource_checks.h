#pragma once

#include "checks/outcome.h"
#include "model/records.h"
#include "platform/system.h"

namespace taviro::checks {

// The resource checks. Each reads the kernel's figures through `system` afresh, logs
// one line with them and grades a percentage against thresholds from `params`
// (percentages; a threshold fires when the percentage is strictly above it). They
// keep no state and may run on any number of threads at once.

// Memory (type 5). Logs "Memory: <used>/<total> (<pct>%), Swap: <used>/<total> (<pct>%)".
// Tests "usedcrit" (Critical), "usedwarn" (Warning), "swapcrit" (Critical), "swapwarn"
// (Warning) in that order, each only when present and parsed only when its turn
// comes; the first that fires decides, else OK. Errors: /proc/meminfo unreadable, or
// a present threshold that does not parse when its turn comes.
Outcome MemCheck(const model::Parameters& params, platform::System& system);

// CPU (type 6): the busy share of all CPU time since boot, iowait counted as busy.
// Unreadable /proc/stat counters give Failed, with no line logged. Otherwise logs
// "CPU: <idle> idle, <total> total, <pct>% used", then parses "critical" (a missing
// key fails) and tests it, and only if it did not fire parses and tests "warning".
Outcome LoadCheck(const model::Parameters& params, platform::System& system);

// Disk (type 7): "filesystem" names a path on the file system to measure. Parses
// "critical" and "warning" (a missing key fails) before measuring anything; a failed
// statfs is the error. Logs "<filesystem>: <used>/<total> (<pct>%)" with the whole
// used percentage, rounded up, and compares that whole number with the thresholds.
Outcome DiskCheck(const model::Parameters& params, platform::System& system);

}  // namespace taviro::checks
