#include "checks/check_kinds.h"

#include <gtest/gtest.h>

#include <string>

#include "model/check_kind_table.h"
#include "support/test_temp_dir.h"
#include "util/logging.h"

namespace taviro::checks {
namespace {

using model::CheckStatus;
using model::CheckType;

TEST(CheckKindsTest, EveryKindTheAgentRunsHasAHandler) {
  for (const model::CheckKindInfo& info : model::kCheckKinds) {
    SCOPED_TRACE(info.name);
    const CheckKind* kind = FindCheckKind(info.type);
    EXPECT_EQ(kind != nullptr, info.runner == model::CheckRunner::kAgent);
    if (kind != nullptr) {
      EXPECT_EQ(kind->type, info.type);
    }
  }
  for (CheckType type : {CheckType::kNone, model::kUnknownCheckType, static_cast<CheckType>(-1)}) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_EQ(FindCheckKind(type), nullptr);
  }
}

TEST(CheckKindsTest, DispatchesOnTheType) {
  TestTempDir root;
  root.Write("/proc/meminfo", "MemTotal: 1024 kB\nMemFree: 512 kB\n");
  root.Write("/proc/stat", "cpu  100 20 30 750 50 10 20 20\n");
  platform::HostSystem system(root.path());
  util::LogCapture log;
  log.set_echo(false);

  Outcome exec = RunCheck(CheckType::kExec, {{"command", "/bin/sh -c 'exit 1'"}}, system);
  EXPECT_EQ(exec.status, CheckStatus::kWarning);
  EXPECT_TRUE(log.Has("Exit Status: 1"));

  Outcome mem = RunCheck(CheckType::kMemory, {{"usedwarn", "40"}}, system);
  EXPECT_EQ(mem.status, CheckStatus::kWarning);
  EXPECT_TRUE(log.Has("Memory: 512KiB/1.00MiB (50.0%), Swap: 0B/0B (NaN%)"));

  Outcome cpu = RunCheck(CheckType::kCpu, {{"critical", "20"}}, system);
  EXPECT_EQ(cpu.status, CheckStatus::kCritical);
  EXPECT_TRUE(log.Has("CPU: 750 idle, 1000 total, 25.0% used"));

  Outcome disk = RunCheck(CheckType::kDisk, {{"filesystem", "/"}, {"critical", "x"}}, system);
  EXPECT_EQ(disk.error.message(), R"(strconv.ParseFloat: parsing "x": invalid syntax)");

  // The real host, by default.
  Outcome real_cpu = RunCheck(CheckType::kCpu, {{"critical", "inf"}, {"warning", "inf"}});
  EXPECT_TRUE(real_cpu.error.ok());
  EXPECT_EQ(real_cpu.status, CheckStatus::kOk);

  // No handler: status None, no error, nothing run or logged.
  const size_t lines = log.Messages().size();
  for (CheckType type : {CheckType::kNone, CheckType::kAgentDown, model::kUnknownCheckType,
                         static_cast<CheckType>(-7)}) {
    SCOPED_TRACE(static_cast<int>(type));
    Outcome none = RunCheck(type, {{"command", "/bin/false"}});
    EXPECT_TRUE(none.error.ok());
    EXPECT_EQ(none.status, CheckStatus::kNone);
  }
  EXPECT_EQ(log.Messages().size(), lines);
}

}  // namespace
}  // namespace taviro::checks
