#include "checks/resource_checks.h"

#include <cstdint>
#include <limits>
#include <string>

#include "checks/byte_size_text.h"
#include "checks/kernel_figures.h"
#include "checks/thresholds.h"
#include "util/logging.h"

namespace taviro::checks {
namespace {

using model::CheckStatus;

constexpr const char* kMeminfoPath = "/proc/meminfo";
constexpr const char* kStatPath = "/proc/stat";

// The value of `key`, or empty text when it is missing.
std::string Param(const model::Parameters& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Unsigned byte counts go to the byte-size text form as signed ones; clamp rather than
// wrap so an absurd figure cannot print as a negative size.
std::string SizeText(uint64_t bytes) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return HumanReadableBytesSI(static_cast<int64_t>(bytes > kMax ? kMax : bytes), 3);
}

uint64_t KibToBytes(uint64_t kib) { return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024; }

// used / total x 100; NaN when both are 0.
double Percent(uint64_t used, uint64_t total) {
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

}  // namespace

Outcome MemCheck(const model::Parameters& params, platform::System& system) {
  std::string text;
  util::Status read = system.ReadFile(kMeminfoPath, &text);
  if (!read.ok()) return Outcome::Failure(read);
  const MemoryFigures mem = ParseMeminfo(text);

  const double pct_used = Percent(mem.mem_used(), mem.mem_total);
  const double pct_swap = Percent(mem.swap_used(), mem.swap_total);
  util::Logf("Memory: {}/{} ({}%), Swap: {}/{} ({}%)", SizeText(mem.mem_used()),
             SizeText(mem.mem_total), FormatFixed(pct_used, 1), SizeText(mem.swap_used()),
             SizeText(mem.swap_total), FormatFixed(pct_swap, 1));

  struct Test {
    const char* key;
    double pct;
    CheckStatus status;
  };
  // Both memory tests come before both swap tests: a memory Warning wins over a swap
  // Critical.
  const Test tests[] = {
      {"usedcrit", pct_used, CheckStatus::kCritical},
      {"usedwarn", pct_used, CheckStatus::kWarning},
      {"swapcrit", pct_swap, CheckStatus::kCritical},
      {"swapwarn", pct_swap, CheckStatus::kWarning},
  };
  for (const Test& test : tests) {
    auto it = params.find(test.key);
    if (it == params.end()) continue;
    double threshold = 0;
    util::Status parsed = ParseThreshold(it->second, &threshold);
    if (!parsed.ok()) return Outcome::Failure(parsed);
    if (test.pct > threshold) return Outcome::Of(test.status);
  }
  return Outcome::Of(CheckStatus::kOk);
}

Outcome LoadCheck(const model::Parameters& params, platform::System& system) {
  std::string text;
  if (!system.ReadFile(kStatPath, &text).ok()) return Outcome::Of(CheckStatus::kFailed);
  const std::optional<CpuCounters> cpu = ParseProcStat(text);
  if (!cpu) return Outcome::Of(CheckStatus::kFailed);

  const double cpu_use =
      (1 - static_cast<double>(cpu->idle) / static_cast<double>(cpu->total)) * 100;
  util::Logf("CPU: {} idle, {} total, {}% used", cpu->idle, cpu->total, FormatFixed(cpu_use, 1));

  // "warning" is parsed only when "critical" did not fire.
  double critical = 0;
  util::Status parsed = ParseThreshold(Param(params, "critical"), &critical);
  if (!parsed.ok()) return Outcome::Failure(parsed);
  if (cpu_use > critical) return Outcome::Of(CheckStatus::kCritical);

  double warning = 0;
  parsed = ParseThreshold(Param(params, "warning"), &warning);
  if (!parsed.ok()) return Outcome::Failure(parsed);
  if (cpu_use > warning) return Outcome::Of(CheckStatus::kWarning);
  return Outcome::Of(CheckStatus::kOk);
}

Outcome DiskCheck(const model::Parameters& params, platform::System& system) {
  const std::string fs_name = Param(params, "filesystem");
  double critical = 0, warning = 0;
  util::Status parsed = ParseThreshold(Param(params, "critical"), &critical);
  if (!parsed.ok()) return Outcome::Failure(parsed);
  parsed = ParseThreshold(Param(params, "warning"), &warning);
  if (!parsed.ok()) return Outcome::Failure(parsed);

  platform::FsBlocks blocks;
  util::Status measured = system.StatFs(fs_name, &blocks);
  if (!measured.ok()) return Outcome::Failure(measured);
  const DiskFigures disk = DiskFiguresFrom(blocks);

  // The whole percentage is compared and logged as it is. Dividing it by 100 and
  // multiplying back in floating point would leave 7, 14, 28, 55 and 56 a hair above
  // themselves, so a threshold equal to the use would fire.
  const double used_pct = static_cast<double>(DiskUsedPercent(disk));
  util::Logf("{}: {}/{} ({}%)", fs_name, SizeText(KibToBytes(disk.used_kib)),
             SizeText(KibToBytes(disk.total_kib)), FormatFixed(used_pct, 1));

  if (used_pct > critical) return Outcome::Of(CheckStatus::kCritical);
  if (used_pct > warning) return Outcome::Of(CheckStatus::kWarning);
  return Outcome::Of(CheckStatus::kOk);
}

}  // namespace taviro::checks
