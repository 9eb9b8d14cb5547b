#pragma once

#include "checks/outcome.h"
#include "model/records.h"
#include "platform/system.h"

namespace taviro::checks {

// A kind of check that the agent runs: its wire number and its handler (the kind's
// name and number live in model/check_kind_table.h). A handler reads only the check's
// parameters (and, for the resource kinds, the host through `system`), logs its own
// line and returns a status or an error; it runs on the calling worker thread and may
// take as long as its kind needs.
struct CheckKind {
  model::CheckType type;
  Outcome (*run)(const model::Parameters& params, platform::System& system);
};

// The handler of wire number `type`, or nullptr: kinds that the Coordinator judges
// ("AgentDown") and numbers off the kinds table have none.
const CheckKind* FindCheckKind(model::CheckType type);

// Runs one check of `type` on the real host. A kind without a handler yields status
// None (0) and no error. Blocks the calling thread for the run; any number of runs may
// go on at once.
Outcome RunCheck(model::CheckType type, const model::Parameters& params);

// The same with the host's files and file systems read through `system`.
Outcome RunCheck(model::CheckType type, const model::Parameters& params, platform::System& system);

}  // namespace taviro::checks
