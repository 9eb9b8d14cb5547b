#include "checks/exec_check.h"

#include <string>
#include <utility>
#include <vector>

#include "checks/argument_splitter.h"
#include "util/logging.h"

namespace taviro::checks {

Outcome ExecuteCheck(const model::Parameters& params, std::chrono::nanoseconds time_limit) {
  auto it = params.find("command");
  const std::vector<std::string> args = StringToArgs(it == params.end() ? "" : it->second);
  if (args.empty()) {
    util::Log("Command is empty");
    return Outcome::Of(model::CheckStatus::kCritical);
  }
  ExecResult run = Execute(args, time_limit);
  // Not the command's verdict: nothing is posted for this run.
  if (run.agent_fault) return Outcome::Failure(std::move(run.error));
  // Otherwise the error text adds nothing to the exit code for grading.
  switch (run.exit_code) {
    case 0:
      return Outcome::Of(model::CheckStatus::kOk);
    case 1:
      return Outcome::Of(model::CheckStatus::kWarning);
    default:
      return Outcome::Of(model::CheckStatus::kCritical);
  }
}

}  // namespace taviro::checks
