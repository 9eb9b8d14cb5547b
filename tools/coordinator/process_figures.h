#pragma once

#include <string_view>

#include "util/status.h"

namespace taviro::coordinator_server {

// What the Coordinator process costs, in base units, as the standard process_* metrics
// report it.
struct ProcessFigures {
  double cpu_seconds = 0;  // user + system
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;             // the soft limit
  double start_time_seconds = 0;  // since the Unix epoch
};

// Reads the figures of `stat_text` (the contents of /proc/<pid>/stat) into `*out`:
// CPU time, start time (after boot, turned into Unix time with `boot_time_seconds`),
// virtual and resident size. False when the text does not have the expected fields.
bool ParseProcStat(std::string_view stat_text, long ticks_per_second, long page_size,
                   double boot_time_seconds, ProcessFigures* out);

// The figures of this process, from /proc and getrlimit.
util::Status ReadProcessFigures(ProcessFigures* out);

}  // namespace taviro::coordinator_server
