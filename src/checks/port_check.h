#pragma once

#include "checks/outcome.h"
#include "model/records.h"

namespace taviro::checks {

// The port check: a TCP connection to "localhost:<params["port"]>" (a number or a
// service name; empty when missing, which is port 0), closed at once without data.
// Connected is OK; not connected (refused, unknown service, 30 s without answer) is
// an error and nothing is posted. Safe to call from many threads.
Outcome PortCheck(const model::Parameters& params);

}  // namespace taviro::checks
