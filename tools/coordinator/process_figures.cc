#include "tools/coordinator/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace taviro::coordinator_server {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ToNumber(std::string_view text, double* out) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = static_cast<double>(value);
  return true;
}

}  // namespace

bool ParseProcStat(std::string_view stat_text, long ticks_per_second, long page_size,
                   double boot_time_seconds, ProcessFigures* out) {
  // The command name stands in parentheses and may itself hold ") ": the fields start
  // after the last one.
  size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return false;
  std::vector<std::string_view> fields;  // fields[0] is the state, field 3 of the file
  std::string_view rest = stat_text.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = rest.size();
    fields.push_back(rest.substr(start, end - start));
    rest.remove_prefix(end);
  }
  double utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
  if (fields.size() < 22 || !ToNumber(fields[11], &utime) || !ToNumber(fields[12], &stime) ||
      !ToNumber(fields[19], &start_ticks) || !ToNumber(fields[20], &vsize) ||
      !ToNumber(fields[21], &rss_pages)) {
    return false;
  }
  const double ticks = static_cast<double>(ticks_per_second);
  out->cpu_seconds = (utime + stime) / ticks;
  out->start_time_seconds = boot_time_seconds + start_ticks / ticks;
  out->virtual_bytes = vsize;
  out->resident_bytes = rss_pages * static_cast<double>(page_size);
  return true;
}

util::Status ReadProcessFigures(ProcessFigures* out) {
  double boot_time = 0;
  std::istringstream stat(ReadFile("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0 && ToNumber(std::string_view(line).substr(6), &boot_time)) {
      break;
    }
  }
  ProcessFigures figures;
  if (!ParseProcStat(ReadFile("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE),
                     boot_time, &figures)) {
    return util::Status::Error("cannot read /proc/self/stat");
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int entries = 0;
    while (dirent* entry = readdir(dir)) entries += entry->d_name[0] != '.';
    closedir(dir);
    figures.open_fds = entries - 1;  // not counting the one that listed them
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.max_fds = static_cast<double>(limit.rlim_cur);
  *out = figures;
  return util::Status::OK();
}

}  // namespace taviro::coordinator_server
