#pragma once

#include "checks/outcome.h"
#include "model/records.h"
#include "platform/system.h"

namespace taviro::checks {

// One kind of check: its wire number, its name and its handler. A handler reads only
// the check's parameters (and, for the resource kinds, the host through `system`),
// logs its own line and returns a status or an error; it runs on the calling worker
// thread and may take as long as its kind needs.
struct CheckKind {
  model::CheckType type;
  const char* name;
  Outcome (*run)(const model::Parameters& params, platform::System& system);
};

// The kind with wire number `type`, or nullptr: 4 ("AgentDown") and unknown numbers
// have no handler.
const CheckKind* FindCheckKind(model::CheckType type);

// Runs one check of `type`: 1 Exec, 2 HTTP, 3 Port, 5 Memory, 6 CPU, 7 Disk, on the
// real host. Any other number yields status None (0) and no error. Blocks the calling
// thread for the run; any number of runs may go on at once.
Outcome RunCheck(model::CheckType type, const model::Parameters& params);

// The same with the host's files and file systems read through `system`.
Outcome RunCheck(model::CheckType type, const model::Parameters& params, platform::System& system);

}  // namespace taviro::checks
