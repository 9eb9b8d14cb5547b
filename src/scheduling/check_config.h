#pragma once

#include <functional>
#include <string>
#include <vector>

#include "checks/outcome.h"
#include "model/records.h"

namespace taviro::scheduling {

// Runs one check of its kind and grades it (the agent wires checks::RunCheck on the
// check's type and parameters). Called on the check's worker thread; may take as long as
// its kind needs. Must be safe to call from several workers at once.
using CheckRunner = std::function<checks::Outcome(const model::Check&)>;

// The running configuration of one check, as the registry hands it to a worker and as
// the worker holds it. Every record owns its own copies (the Check with its Parameters,
// the Coordinators list): nothing in it is shared with another thread.
struct CheckConfig {
  model::Check check;
  model::Uuid subject_id;
  std::vector<std::string> coordinators;
  bool active = false;  // false: a stop message, everything else empty

  static CheckConfig Stop() { return CheckConfig{}; }

  // One run of the check: dispatches on its type through `run`.
  checks::Outcome Execute(const CheckRunner& run) const { return run(check); }
};

}  // namespace taviro::scheduling
