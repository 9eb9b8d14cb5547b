#pragma once

#include <memory>

#include "scheduling/check_config.h"
#include "scheduling/check_inbox.h"
#include "scheduling/result_poster.h"

namespace taviro::scheduling {

// What every worker shares: how to run a check and where results go. Each worker holds
// its own copy; it paces its runs itself.
struct WorkerContext {
  CheckRunner run;
  ResultPoster poster;
};

// The body of a check's worker thread (repeatCheck). Logs "Executing check <name> every
// <period>", runs the check at once, then starts a Repeater with the check's period and
// waits for whichever comes first of a tick (run again) and a control record on `control`
// (an update replaces the configuration and the period without a run; a stop logs
// "Check <name> stopped." with the name it has been running under and ends). When both
// are ready neither has priority. Before returning it stops the Repeater and closes
// `control`. REQUIRES: initial.active.
void RepeatCheck(CheckConfig initial, std::shared_ptr<CheckInbox> control,
                 const WorkerContext& context);

// One run (doCheck): logs "Executing check <name>\n", runs the check; on an error logs its
// text alone and posts nothing; otherwise hands a new result (subject, check, now, status)
// with the check's name and the Coordinators (shared with `config`, not copied) to the
// poster, and returns at once. Runs on the calling thread. REQUIRES: config.active.
void DoCheck(const CheckConfig& config, const WorkerContext& context);

}  // namespace taviro::scheduling
