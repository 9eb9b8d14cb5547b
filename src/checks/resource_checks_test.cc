/*
 * Tests of the memory, CPU and disk checks, each driven through FixtureSystem: the memory and CPU
 * rows write a kernel file into a temporary root, while the disk rows set statfs figures on the
 * object. Each row runs a check once and then compares its Outcome with a Want through
 * ExpectOutcome, and the captured log with the single line expected. The disk tests also count
 * StatFs calls to show that thresholds are parsed before anything is measured. The last test uses
 * the real host, whose figures vary, so it checks only the result and a prefix of the log line.
 */
#include "checks/resource_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_temp_dir.h"
#include "util/logging.h"

namespace taviro::checks {
namespace {

using model::CheckStatus;

// The real host with kernel files from a fixture directory and file-system figures
// set by the test.
class FixtureSystem : public platform::HostSystem {
 public:
  explicit FixtureSystem(const std::string& root) : HostSystem(root) {}
  // Counts every call, failing ones included; with `fs` unset it fails with a message in the same
  // form as the host's, otherwise it copies `fs`.
  util::Status StatFs(const std::string& path, platform::FsBlocks* blocks) override {
    ++statfs_calls;
    if (!fs) return util::Status::Error("statfs " + path + ": no such file or directory");
    *blocks = *fs;
    return util::Status::OK();
  }
  // Unset makes every StatFs call fail.
  std::optional<platform::FsBlocks> fs;
  // Stays 0 when a check returns before measuring, which is how the parse-first order is proven.
  int statfs_calls = 0;
};

// What a run yields: a status, or an error text.
struct Want {
  // When set, a success with this status is expected and `error` is ignored; when unset, `error`
  // must match the failure text exactly.
  std::optional<CheckStatus> status;
  std::string error;
};

// On an expected failure the status is not compared, only the error message.
void ExpectOutcome(const Outcome& got, const Want& want) {
  if (want.status) {
    EXPECT_TRUE(got.error.ok()) << got.error.message();
    EXPECT_EQ(got.status, *want.status);
  } else {
    EXPECT_FALSE(got.error.ok());
    EXPECT_EQ(got.error.message(), want.error);
  }
}

// Builds /proc/meminfo text in kB. The rows expect memory used to be total minus free, so
// MemAvailable is held at 1 kB, out of the way.
std::string Meminfo(int mem_total_kib, int mem_free_kib, int swap_total_kib, int swap_free_kib) {
  return "MemTotal: " + std::to_string(mem_total_kib) +
         " kB\nMemFree: " + std::to_string(mem_free_kib) +
         " kB\nMemAvailable: 1 kB\nSwapTotal: " + std::to_string(swap_total_kib) +
         " kB\nSwapFree: " + std::to_string(swap_free_kib) + " kB\n";
}

TEST(MemCheckTest, ThresholdsInOrder) {
  // 75% of memory and 50% of swap in use.
  const std::string busy = Meminfo(16384000, 4096000, 2097152, 1048576);
  // 12288000 KiB used of 16384000 shows as 11.7GiB/15.6GiB; 1048576 of 2097152 KiB swap is
  // 1.00GiB/2.00GiB.
  const std::string busy_line = "Memory: 11.7GiB/15.6GiB (75.0%), Swap: 1.00GiB/2.00GiB (50.0%)";
  const std::string no_swap = Meminfo(1048576, 524288, 0, 0);
  // Swap of 0 of 0 gives 0/0, which is NaN, and that is printed as it is.
  const std::string no_swap_line = "Memory: 512MiB/1.00GiB (50.0%), Swap: 0B/0B (NaN%)";
  struct Row {
    std::string meminfo;
    model::Parameters params;
    Want want;
    std::string line;
  };
  // A threshold fires only when strictly exceeded, so "75" against 75% does not fire. "nan" never
  // fires because every comparison with NaN is false; in that row, 50% exceeds the swapwarn of
  // -inf.
  const Row rows[] = {
      {busy, {}, {CheckStatus::kOk, ""}, busy_line},
      {busy, {{"usedcrit", "80"}, {"usedwarn", "70"}}, {CheckStatus::kWarning, ""}, busy_line},
      {busy, {{"usedcrit", "74.9"}}, {CheckStatus::kCritical, ""}, busy_line},
      {busy, {{"usedcrit", "75"}, {"usedwarn", "75"}}, {CheckStatus::kOk, ""}, busy_line},
      // A memory Warning wins over a swap Critical.
      {busy, {{"usedwarn", "70"}, {"swapcrit", "40"}}, {CheckStatus::kWarning, ""}, busy_line},
      {busy, {{"swapcrit", "40"}}, {CheckStatus::kCritical, ""}, busy_line},
      {busy, {{"swapcrit", "60"}, {"swapwarn", "49.9"}}, {CheckStatus::kWarning, ""}, busy_line},
      // A threshold is parsed only when its turn comes.
      {busy, {{"usedcrit", "70"}, {"usedwarn", "abc"}}, {CheckStatus::kCritical, ""}, busy_line},
      {busy,
       {{"usedcrit", "80"}, {"usedwarn", "abc"}},
       {std::nullopt, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
       busy_line},
      {busy, {{"usedwarn", "70"}, {"swapcrit", "1e400"}}, {CheckStatus::kWarning, ""}, busy_line},
      {busy,
       {{"swapcrit", "1e400"}},
       {std::nullopt, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
       busy_line},
      {busy,
       {{"swapwarn", ""}},
       {std::nullopt, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
       busy_line},
      {busy, {{"usedcrit", "nan"}, {"swapwarn", "-inf"}}, {CheckStatus::kWarning, ""}, busy_line},
      // Without swap the percentage is NaN, which exceeds nothing.
      {no_swap, {{"swapcrit", "0"}, {"swapwarn", "-1"}}, {CheckStatus::kOk, ""}, no_swap_line},
      {no_swap,
       {{"usedcrit", "50"}, {"usedwarn", "49"}},
       {CheckStatus::kWarning, ""},
       no_swap_line},
      // Unreadable values are 0.
      {"MemTotal: lots\n",
       {{"usedcrit", "0"}},
       {CheckStatus::kOk, ""},
       "Memory: 0B/0B (NaN%), Swap: 0B/0B (NaN%)"},
  };
  // One root serves every row; each row rewrites the file and builds a fresh system over it.
  TestTempDir root;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.meminfo + " " + model::DisplayMap(row.params));
    root.Write("/proc/meminfo", row.meminfo);
    FixtureSystem system(root.path());
    util::LogCapture log;
    log.set_echo(false);
    ExpectOutcome(MemCheck(row.params, system), row.want);
    // Exactly one line even when a threshold fails to parse, because the figures are logged before
    // any threshold is read.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{row.line});
  }
}

TEST(MemCheckTest, MissingMeminfoIsAnError) {
  TestTempDir root;
  FixtureSystem system(root.path());
  util::LogCapture log;
  log.set_echo(false);
  // The read fails before anything is logged, so the error comes back and the log stays empty.
  ExpectOutcome(MemCheck({{"usedcrit", "90"}}, system),
                {std::nullopt, "open /proc/meminfo: no such file or directory"});
  EXPECT_TRUE(log.Messages().empty());
}

// Fields are user = busy - 20, nice 0, system 10, idle, iowait 10, then zeros, so total = busy +
// idle. For example 85/15 gives 65 0 10 15 10, that is 100 total and 85% used. The cpu0 line is
// not counted: the totals come from the "cpu " line only.
std::string StatWithUse(int busy, int idle) {
  // The busy ticks spread over user, system and iowait: all count as busy.
  return "cpu  " + std::to_string(busy - 20) + " 0 10 " + std::to_string(idle) +
         " 10 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\nintr 1\n";
}

TEST(LoadCheckTest, ThresholdsInOrder) {
  const model::Parameters both = {{"critical", "90"}, {"warning", "80"}};
  const model::Parameters no_warning = {{"critical", "90"}};
  struct Row {
    std::string stat;
    model::Parameters params;
    Want want;
    std::string line;
  };
  // 90% against critical 90 does not fire, so warning 80 decides. The row of eight counters sums
  // to 1000 with 750 idle, giving 25%.
  const Row rows[] = {
      {StatWithUse(85, 15),
       both,
       {CheckStatus::kWarning, ""},
       "CPU: 15 idle, 100 total, 85.0% used"},
      {StatWithUse(95, 5),
       both,
       {CheckStatus::kCritical, ""},
       "CPU: 5 idle, 100 total, 95.0% used"},
      {StatWithUse(50, 50), both, {CheckStatus::kOk, ""}, "CPU: 50 idle, 100 total, 50.0% used"},
      {StatWithUse(90, 10),
       both,
       {CheckStatus::kWarning, ""},
       "CPU: 10 idle, 100 total, 90.0% used"},
      {"cpu  100 20 30 750 50 10 20 20\n",
       {{"critical", "90"}, {"warning", "20"}},
       {CheckStatus::kWarning, ""},
       "CPU: 750 idle, 1000 total, 25.0% used"},
      // "warning" is parsed only when "critical" did not fire.
      {StatWithUse(95, 5),
       no_warning,
       {CheckStatus::kCritical, ""},
       "CPU: 5 idle, 100 total, 95.0% used"},
      {StatWithUse(50, 50),
       no_warning,
       {std::nullopt, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
       "CPU: 50 idle, 100 total, 50.0% used"},
      {StatWithUse(50, 50),
       {{"warning", "80"}},
       {std::nullopt, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
       "CPU: 50 idle, 100 total, 50.0% used"},
      {StatWithUse(50, 50),
       {{"critical", "0x10"}, {"warning", "80"}},
       {std::nullopt, R"(strconv.ParseFloat: parsing "0x10": invalid syntax)"},
       "CPU: 50 idle, 100 total, 50.0% used"},
      // No "cpu " line: zero counters, NaN exceeds nothing.
      {"intr 1\n", both, {CheckStatus::kOk, ""}, "CPU: 0 idle, 0 total, NaN% used"},
      // An old kernel's shorter line: missing counters are 0.
      {"cpu  20 0 5 75\n", both, {CheckStatus::kOk, ""}, "CPU: 75 idle, 100 total, 25.0% used"},
  };
  TestTempDir root;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stat + " " + model::DisplayMap(row.params));
    root.Write("/proc/stat", row.stat);
    FixtureSystem system(root.path());
    util::LogCapture log;
    log.set_echo(false);
    ExpectOutcome(LoadCheck(row.params, system), row.want);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{row.line});
  }
}

// Unreadable counters yield a Failed status with an OK error rather than an error outcome, hence a
// Want with a status.
TEST(LoadCheckTest, UnreadableCountersPostFailedWithoutALine) {
  const model::Parameters both = {{"critical", "90"}, {"warning", "80"}};
  TestTempDir root;
  FixtureSystem missing(root.path());
  util::LogCapture log;
  log.set_echo(false);
  ExpectOutcome(LoadCheck(both, missing), {CheckStatus::kFailed, ""});

  // Three counters, a non-numeric one, or none at all give Failed, while the four-counter line in
  // the previous test is accepted.
  for (const char* stat : {"cpu  1 2 3\n", "cpu  1 2 three 4\n", "cpu \n"}) {
    SCOPED_TRACE(stat);
    root.Write("/proc/stat", stat);
    FixtureSystem system(root.path());
    ExpectOutcome(LoadCheck(both, system), {CheckStatus::kFailed, ""});
  }
  // Neither the missing file nor the bad lines log anything.
  EXPECT_TRUE(log.Messages().empty());
}

// 256 blocks of 4096 bytes make 1 MiB.
constexpr uint64_t kBlocksPerMib = 256;  // of 4 KiB

// Free space is available plus reserved, and the total is used plus free. With reserved 10,
// Mib(50, 40, 10) has 100 MiB total but only 90 MiB in use or available.
platform::FsBlocks Mib(uint64_t used, uint64_t available, uint64_t reserved = 0) {
  const uint64_t free = available + reserved;
  return {4096, (used + free) * kBlocksPerMib, free * kBlocksPerMib, available * kBlocksPerMib};
}

TEST(DiskCheckTest, WholePercentAgainstThresholds) {
  struct Row {
    platform::FsBlocks fs;
    model::Parameters params;
    Want want;
    std::string line;
  };
  // The /tiny row has 200 blocks total and 100 free, that is 400 KiB of 800 KiB, which the check
  // reports as 0%.
  const Row rows[] = {
      // The whole percentage is compared as it is: 56 does not exceed 56, 57 not 57.
      {Mib(56, 44),
       {{"filesystem", "/data"}, {"critical", "90"}, {"warning", "56"}},
       {CheckStatus::kOk, ""},
       "/data: 56.0MiB/100MiB (56.0%)"},
      {Mib(57, 43),
       {{"filesystem", "/data"}, {"critical", "90"}, {"warning", "57"}},
       {CheckStatus::kOk, ""},
       "/data: 57.0MiB/100MiB (57.0%)"},
      {Mib(56, 44),
       {{"filesystem", "/data"}, {"critical", "90"}, {"warning", "55.9"}},
       {CheckStatus::kWarning, ""},
       "/data: 56.0MiB/100MiB (56.0%)"},
      {Mib(7, 93),
       {{"filesystem", "/"}, {"critical", "7"}, {"warning", "7"}},
       {CheckStatus::kOk, ""},
       "/: 7.00MiB/100MiB (7.0%)"},
      {Mib(95, 5),
       {{"filesystem", "/"}, {"critical", "90"}, {"warning", "80"}},
       {CheckStatus::kCritical, ""},
       "/: 95.0MiB/100MiB (95.0%)"},
      // 1 MiB of 1001: rounded up to 1.
      {Mib(1, 1000),
       {{"filesystem", "/x"}, {"critical", "0.5"}, {"warning", "0"}},
       {CheckStatus::kCritical, ""},
       "/x: 1.00MiB/1001MiB (1.0%)"},
      // Reserved space: 50 x 100 / 90 = 55.6, rounded up to 56.
      {Mib(50, 40, 10),
       {{"filesystem", "/r"}, {"critical", "90"}, {"warning", "55"}},
       {CheckStatus::kWarning, ""},
       "/r: 50.0MiB/100MiB (56.0%)"},
      // Less than 1 MiB in use and available together: 0.
      {{4096, 200, 100, 100},
       {{"filesystem", "/tiny"}, {"critical", "0"}, {"warning", "0"}},
       {CheckStatus::kOk, ""},
       "/tiny: 400KiB/800KiB (0.0%)"},
      {Mib(10240, 10240),
       {{"filesystem", "/big"}, {"critical", "90"}, {"warning", "80"}},
       {CheckStatus::kOk, ""},
       "/big: 10.0GiB/20.0GiB (50.0%)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(model::DisplayMap(row.params));
    // The root "/" only serves HostSystem's constructor; these rows read no kernel file, and
    // StatFs returns the row's blocks.
    FixtureSystem system("/");
    system.fs = row.fs;
    util::LogCapture log;
    log.set_echo(false);
    ExpectOutcome(DiskCheck(row.params, system), row.want);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{row.line});
  }
}

// `fs` is set, so a measurement would succeed; a zero call count and an empty log show that each
// error comes from parsing alone.
TEST(DiskCheckTest, ThresholdsAreParsedBeforeMeasuring) {
  struct Row {
    model::Parameters params;
    std::string error;
  };
  const Row rows[] = {
      {{{"filesystem", "/"}, {"warning", "80"}},
       R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {{{"filesystem", "/"}, {"critical", "90"}},
       R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {{{"filesystem", "/"}, {"critical", "x"}, {"warning", "y"}},
       R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
      {{{"filesystem", "/"}, {"critical", "90"}, {"warning", " 80"}},
       R"(strconv.ParseFloat: parsing " 80": invalid syntax)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(model::DisplayMap(row.params));
    FixtureSystem system("/");
    system.fs = Mib(1, 1);
    util::LogCapture log;
    log.set_echo(false);
    ExpectOutcome(DiskCheck(row.params, system), {std::nullopt, row.error});
    EXPECT_EQ(system.statfs_calls, 0);
    EXPECT_TRUE(log.Messages().empty());
  }
}

TEST(DiskCheckTest, RealFileSystems) {
  util::LogCapture log;
  log.set_echo(false);
  platform::HostSystem host;
  // Infinite thresholds make the result OK whatever the disk holds; only the "/: " prefix of the
  // line is checked.
  Outcome ok = DiskCheck({{"filesystem", "/"}, {"critical", "inf"}, {"warning", "inf"}}, host);
  EXPECT_TRUE(ok.error.ok());
  EXPECT_EQ(ok.status, CheckStatus::kOk);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0].rfind("/: ", 0), 0u) << log.Messages()[0];

  ExpectOutcome(
      DiskCheck({{"filesystem", "/no/such/dir"}, {"critical", "90"}, {"warning", "80"}}, host),
      {std::nullopt, "statfs /no/such/dir: no such file or directory"});
  // Without "filesystem" the path is empty text, and the host's statfs error names it as such.
  ExpectOutcome(DiskCheck({{"critical", "90"}, {"warning", "80"}}, host),
                {std::nullopt, "statfs : no such file or directory"});
  // Neither failing run added a line to the one logged before.
  EXPECT_EQ(log.Messages().size(), 1u);
}

}  // namespace
}  // namespace taviro::checks
