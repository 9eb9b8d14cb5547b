#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/system.h"

namespace taviro::checks {

// Memory and swap figures in bytes, from the text of /proc/meminfo.
struct MemoryFigures {
  uint64_t mem_total = 0;
  uint64_t mem_free = 0;
  uint64_t swap_total = 0;
  uint64_t swap_free = 0;

  // Used = total - free (buffers and page cache count as used); 0 if free > total.
  uint64_t mem_used() const { return mem_total > mem_free ? mem_total - mem_free : 0; }
  uint64_t swap_used() const { return swap_total > swap_free ? swap_total - swap_free : 0; }
};

// Reads "MemTotal", "MemFree", "SwapTotal" and "SwapFree": a line counts when its text
// before the first colon is exactly the label; its value is the first blank-separated
// field after the colon, an unsigned decimal count of kibibytes. An absent line, or a
// value that is not such a number (or too large to be counted in bytes), leaves the
// figure at 0. Pure.
MemoryFigures ParseMeminfo(std::string_view text);

// CPU time in clock ticks since boot, from the "cpu " line of /proc/stat.
struct CpuCounters {
  uint64_t idle = 0;   // the fourth counter
  uint64_t total = 0;  // the sum of user, nice, system, idle, iowait, irq, softirq, steal
};

// Reads the first line that begins with "cpu ": its first eight fields after the label
// (later ones are ignored). No such line gives all-zero counters. A line with fewer
// than four numbers, or with a field among the first eight that is not an unsigned
// decimal number, is unreadable: nullopt. With four to seven numbers the missing
// counters count as 0. Pure.
std::optional<CpuCounters> ParseProcStat(std::string_view text);

// File-system space in kibibytes: each block count x (block size / 512, whole part) / 2,
// rounded down; used = total - free (0 if free > total).
struct DiskFigures {
  uint64_t total_kib = 0;
  uint64_t free_kib = 0;
  uint64_t available_kib = 0;
  uint64_t used_kib = 0;
};
DiskFigures DiskFiguresFrom(const platform::FsBlocks& blocks);

// The whole used percentage: used MiB x 100 / (used MiB + available MiB), MiB rounded
// down and the percentage rounded up; 0 when that usable total is 0. Space reserved
// for the administrator counts neither as used nor as available.
uint64_t DiskUsedPercent(const DiskFigures& disk);

}  // namespace taviro::checks
