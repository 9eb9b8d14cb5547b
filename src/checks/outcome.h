#pragma once

#include "model/records.h"
#include "util/status.h"

namespace taviro::checks {

// What one run of a check yields. With an error set the run failed: the status is not
// used and nothing is posted. Otherwise `status` is posted.
struct Outcome {
  model::CheckStatus status = model::CheckStatus::kNone;
  util::Status error;

  static Outcome Of(model::CheckStatus s) { return Outcome{s, util::Status::OK()}; }
  static Outcome Failure(util::Status e) {
    return Outcome{model::CheckStatus::kNone, std::move(e)};
  }
};

}  // namespace taviro::checks
