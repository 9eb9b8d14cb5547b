#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checks/outcome.h"
#include "model/records.h"

namespace taviro::scheduling {

// Runs one check of its kind and grades it (the agent wires checks::RunCheck on the
// check's type and parameters). Called on the check's worker thread; may take as long as
// its kind needs. Must be safe to call from several workers at once.
using CheckRunner = std::function<checks::Outcome(const model::Check&)>;

// A Coordinators list that never changes once made, shared by reference count between
// every record and result of one configuration, however long the list.
using SharedEndpoints = std::shared_ptr<const std::vector<std::string>>;

inline SharedEndpoints ShareEndpoints(std::vector<std::string> endpoints) {
  return std::make_shared<const std::vector<std::string>>(std::move(endpoints));
}

// The running configuration of one check, as the registry hands it to a worker and as
// the worker holds it. What it points to is immutable: the registry makes one copy of a
// check's definition and one of the Coordinators list per configuration, and the worker,
// its runs and its results only share them, so nothing a result holds grows with the
// size of the definition or the list.
struct CheckConfig {
  std::shared_ptr<const model::Check> check;  // null only in a stop
  model::Uuid subject_id;
  SharedEndpoints coordinators;  // null only in a stop
  bool active = false;           // false: a stop message, everything else empty

  // A start or update: run `check` for the subject `subject_id`, posting to `coordinators`.
  static CheckConfig Run(std::shared_ptr<const model::Check> check, const model::Uuid& subject_id,
                         SharedEndpoints coordinators) {
    CheckConfig record;
    record.check = std::move(check);
    record.subject_id = subject_id;
    record.coordinators = std::move(coordinators);
    record.active = true;
    return record;
  }
  static CheckConfig Run(model::Check check, const model::Uuid& subject_id,
                         std::vector<std::string> coordinators) {
    return Run(std::make_shared<const model::Check>(std::move(check)), subject_id,
               ShareEndpoints(std::move(coordinators)));
  }
  // The stop message: the worker logs its own check's name and ends.
  static CheckConfig Stop() { return CheckConfig{}; }

  // One run of the check: dispatches on its type through `run`. REQUIRES: active.
  checks::Outcome Execute(const CheckRunner& run) const { return run(*check); }
};

}  // namespace taviro::scheduling
