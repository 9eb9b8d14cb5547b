#pragma once
// The processes a command leaves behind: adopting them, ending them at the run limit,
// and collecting the exit status of those that come back to the agent.

#include <sys/types.h>

#include "util/status.h"

namespace taviro::checks {

// Makes the calling process a child subreaper: a process whose parent ends while it
// still runs (a daemon a command starts, or what a killed command leaves) becomes a
// child of this process instead of init. The kernel hands such orphans to the
// process's first thread, so that thread must call ReapAdoptedOrphans now and then.
util::Status BecomeChildSubreaper();

// Collects, without blocking, the exit status of every ended child of the calling
// thread and of no other thread (a run's own child belongs to the thread that runs it
// and is left to that run). Returns how many were collected. Call it from the
// process's first thread: the orphans of a subreaper are that thread's children.
int ReapAdoptedOrphans();

// Kills with SIGKILL `root` (an ended or running child of the caller, not yet
// collected, that leads a process group of its own), every member of its process
// group, and every process descended from one of those, whatever session or group it
// moved to. Each is stopped, from the top down, before any is killed, so none can fork
// a child that escapes. A process that had already left both (its parent ended before,
// so it was adopted, and it had moved to another group) is not touched: it is a daemon
// left on purpose. Reads /proc; blocks for a few milliseconds.
void KillProcessTree(pid_t root);

}  // namespace taviro::checks
