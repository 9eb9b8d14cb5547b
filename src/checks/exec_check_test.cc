#include "checks/exec_check.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_file_limit.h"
#include "util/logging.h"

namespace taviro::checks {
namespace {

using model::CheckStatus;
using namespace std::chrono_literals;

TEST(ExecuteCheckTest, GradesTheExitCode) {
  struct Row {
    std::string command;
    CheckStatus want;
  };
  const Row rows[] = {
      {"/bin/sh -c 'exit 0'", CheckStatus::kOk},
      {"/bin/sh -c \"exit 1\"", CheckStatus::kWarning},
      {"/bin/sh -c 'exit 2'", CheckStatus::kCritical},
      {"/bin/sh -c 'exit 255'", CheckStatus::kCritical},
      {"/bin/sh -c 'kill -9 $$'", CheckStatus::kCritical},
      {"no-such-program-taviro", CheckStatus::kCritical},
      {"\"\"", CheckStatus::kCritical},  // one empty argument: nothing to start
      {"test -d /", CheckStatus::kOk},
      {"test -d /no/such/dir", CheckStatus::kWarning},
      {"/bin/sh -c 'head -c 4194304 /dev/zero'", CheckStatus::kOk},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    util::LogCapture log;
    log.set_echo(false);
    Outcome got = ExecuteCheck({{"command", row.command}, {"other", "ignored"}});
    EXPECT_TRUE(got.error.ok());
    EXPECT_EQ(got.status, row.want);
  }
}

TEST(ExecuteCheckTest, NoShellTakesPart) {
  util::LogCapture log;
  log.set_echo(false);
  // Without a shell "$HOME", ";" and ">" are plain arguments of test.
  Outcome got = ExecuteCheck({{"command", "test $HOME = '$HOME' ; > /tmp/x"}});
  EXPECT_EQ(got.status, CheckStatus::kCritical);  // test: too many arguments, status 2
  EXPECT_EQ(log.Messages().at(0), "Executing test with 6 args: [$HOME = $HOME ; > /tmp/x]");
}

TEST(ExecuteCheckTest, EmptyCommandStartsNothing) {
  const model::Parameters rows[] = {
      {},
      {{"command", ""}},
      {{"command", "    "}},
      {{"command", "\""}},
      {{"command", "\\"}},
      {{"Command", "/bin/true"}},  // keys are case-sensitive
  };
  for (const model::Parameters& params : rows) {
    SCOPED_TRACE(model::DisplayMap(params));
    util::LogCapture log;
    log.set_echo(false);
    Outcome got = ExecuteCheck(params);
    EXPECT_TRUE(got.error.ok());
    EXPECT_EQ(got.status, CheckStatus::kCritical);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Command is empty"});
  }
}

TEST(ExecuteCheckTest, TimeLimitGradesCritical) {
  util::LogCapture log;
  log.set_echo(false);
  Outcome got = ExecuteCheck({{"command", "sleep 30"}}, 100ms);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(got.status, CheckStatus::kCritical);
  EXPECT_TRUE(log.Has("Command sleep timed out after 100ms, killed"));
}

TEST(ExecuteCheckTest, AgentsOwnFailureIsAnErrorNotCritical) {
  // No descriptor left for the output pipe: the command never ran, so there is no
  // verdict to post.
  TestFileLimit limit(3);
  ASSERT_TRUE(limit.lowered());
  util::LogCapture log;
  log.set_echo(false);
  Outcome got = ExecuteCheck({{"command", "/bin/true"}});
  limit.Restore();
  EXPECT_EQ(got.error.message(), "pipe2: too many open files");
  EXPECT_EQ(got.status, CheckStatus::kNone);
}

TEST(ExecuteCheckTest, SpawnWithoutProcessSlotsIsAnErrorNotCritical) {
  // In a child of the test, as a user allowed no more processes: the spawn fails with
  // EAGAIN. Only root can switch users for this.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without process slots";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none = {0, 0};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
      ::_exit(2);
    }
    util::LogCapture log;
    log.set_echo(false);
    Outcome got = ExecuteCheck({{"command", "/bin/true"}});
    const bool ok = got.status == CheckStatus::kNone &&
                    got.error.message() == "fork/exec /bin/true: resource temporarily unavailable";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace taviro::checks
