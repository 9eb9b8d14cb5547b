#pragma once

#include <string>

#include "tools/coordinator/metrics.h"
#include "tools/coordinator/process_figures.h"
#include "tools/coordinator/service.h"

namespace taviro::coordinator_server {

// The body of /metrics in the Prometheus text format: per subject and check the latest
// status and the age of the latest result; per subject whether it is up, down or stale,
// and the count of subjects in each state; the Coordinator's own counters and store
// latencies (`metrics`); and the process figures, when `process` is given.
std::string RenderMetrics(const StatusSnapshot& snapshot, const CoordinatorMetrics& metrics,
                          const ProcessFigures* process);

}  // namespace taviro::coordinator_server
