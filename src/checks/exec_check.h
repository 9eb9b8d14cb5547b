#pragma once

#include <chrono>

#include "checks/outcome.h"
#include "checks/process_runner.h"
#include "model/records.h"

namespace taviro::checks {

// The command check (type 1): splits "command" (empty text when missing) with
// StringToArgs, runs it with Execute and grades the exit code: 0 OK, 1 Warning, any
// other (2..255, or -1 for a signal, the time limit, or a program that never ran)
// Critical. A command that yields no argument logs "Command is empty" and is Critical
// without starting anything. Returns an error only when the agent itself could not run
// the command (Execute's `agent_fault`). Blocks for the whole run.
Outcome ExecuteCheck(const model::Parameters& params,
                     std::chrono::nanoseconds time_limit = kDefaultTimeLimit);

}  // namespace taviro::checks
