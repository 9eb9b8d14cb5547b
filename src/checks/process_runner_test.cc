#include "checks/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checks/descendants.h"
#include "support/test_file_limit.h"
#include "support/test_temp_dir.h"
#include "util/logging.h"

namespace taviro::checks {
namespace {

using namespace std::chrono_literals;

ExecResult RunShell(const std::string& script, std::chrono::nanoseconds limit = kDefaultTimeLimit) {
  return Execute({"/bin/sh", "-c", script}, limit);
}

// The state letter and parent of `pid` from /proc (names without blanks only); false
// once the process has been collected.
bool ReadState(pid_t pid, std::string* state, pid_t* parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm;
  return static_cast<bool>(stat >> pid_field >> comm >> *state >> *parent);
}

// Waits, within a deadline, until `pid` has gone (or is a zombie nobody reaps).
bool WaitUntilGone(pid_t pid, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    std::string state;
    pid_t parent;
    if (!ReadState(pid, &state, &parent) || state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t ReadPid(const std::string& path) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ExecuteTest, ExitCodesAndLines) {
  struct Row {
    std::string script;
    int code;
    std::string error;
  };
  const Row rows[] = {
      {"exit 0", 0, ""},
      {"exit 1", 1, "exit status 1"},
      {"exit 2", 2, "exit status 2"},
      {"exit 255", 255, "exit status 255"},
      {"exit 256", 0, ""},  // only the low 8 bits reach the parent
      {"kill -9 $$", -1, "signal: killed"},
      {"kill -TERM $$", -1, "signal: terminated"},
      {"echo to stderr only >&2; exit 1", 1, "exit status 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    util::LogCapture log;
    log.set_echo(false);
    ExecResult got = RunShell(row.script);
    EXPECT_EQ(got.exit_code, row.code);
    EXPECT_EQ(got.error.message(), row.error);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Executing /bin/sh with 2 args: [-c " + row.script + "]",
                                        "Exit Status: " + std::to_string(row.code)}));
  }
}

TEST(ExecuteTest, LooksUpThePathAndLogsNoArgumentsAsEmptyList) {
  util::LogCapture log;
  log.set_echo(false);
  ExecResult got = Execute({"true"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Executing true with 0 args: []", "Exit Status: 0"}));
}

TEST(ExecuteTest, StartFailuresLogOnlyTheFirstLine) {
  TestTempDir dir;
  dir.Write("/script", "#!/bin/sh\nexit 0\n");  // not executable
  struct Row {
    std::vector<std::string> args;
    std::string line;
  };
  const Row rows[] = {
      {{"no-such-program-taviro", "x"}, "Executing no-such-program-taviro with 1 args: [x]"},
      {{""}, "Executing  with 0 args: []"},
      {{"/no/such/program"}, "Executing /no/such/program with 0 args: []"},
      {{dir.path() + "/script"}, "Executing " + dir.path() + "/script with 0 args: []"},
      {{"/tmp"}, "Executing /tmp with 0 args: []"},
      // A NUL from the configuration is shown escaped, as every control character.
      {{"/bin/sh", std::string("-c\0x", 4)}, R"(Executing /bin/sh with 1 args: [-c\x00x])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    util::LogCapture log;
    log.set_echo(false);
    ExecResult got = Execute(row.args);
    EXPECT_EQ(got.exit_code, -1);
    EXPECT_FALSE(got.error.ok());
    EXPECT_EQ(log.Messages(), std::vector<std::string>{row.line});
  }
}

TEST(ExecuteTest, DrainsLargeOutputs) {
  // A writer that the runner stopped reading would die of SIGPIPE or block forever; an
  // exit status of 0 shows that every byte was taken.
  const std::string scripts[] = {
      "head -c 8388608 /dev/zero",                       // 8 MiB
      "head -c 1048576 /dev/zero | tr '\\0' x; exit 0",  // 1 MiB, no line end
      "yes line | head -n 500000",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    util::LogCapture log;
    log.set_echo(false);
    ExecResult got = RunShell("set -e; " + script);
    EXPECT_EQ(got.exit_code, 0) << got.error.message();
  }
}

TEST(ExecuteTest, ChildStartsClean) {
  // The agent's own state that a child must not inherit: ignored SIGPIPE, blocked
  // signals, and a descriptor without close-on-exec.
  struct sigaction old_pipe;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);

  // Each fault has its own exit code. The shell inspects itself through /proc/$$ with
  // builtins only: a command it forked could catch it mid-fork, with its signals
  // blocked for a moment. Its glob reads /proc/$$/fd through one descriptor, 3.
  const std::string script =
      "while read -r k v; do case \"$k\" in "
      "SigBlk:) case \"$v\" in *[!0]*) exit 11;; esac;; "
      "SigIgn:) case \"$v\" in *[!0]*) exit 12;; esac;; esac; done < /proc/$$/status; "
      "set -- /proc/$$/fd/*; "
      "[ \"$*\" = \"/proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 /proc/$$/fd/3\" ] || exit 13; "
      "[ /proc/$$/fd/0 -ef /dev/null ] || exit 14; "
      "[ /proc/$$/fd/2 -ef /dev/null ] || exit 15; "
      "[ -p /proc/$$/fd/1 ] || exit 16; "
      "read -r st < /proc/$$/stat; set -- $st; [ \"$5\" = \"$$\" ] || exit 17; "
      "exit 0";
  util::LogCapture log;
  log.set_echo(false);
  ExecResult got = RunShell(script);

  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(got.exit_code, 0) << "11 mask, 12 ignored, 13 descriptors, 14 stdin, 15 stderr, "
                                 "16 stdout, 17 process group";
}

TEST(ExecuteTest, InheritsEnvironmentAndWorkingDirectory) {
  ::setenv("TAVIRO_EXEC_TEST", "present", 1);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  util::LogCapture log;
  log.set_echo(false);
  ExecResult got = RunShell(
      std::string("[ \"$TAVIRO_EXEC_TEST\" = present ] && [ \"$(pwd -P)\" = \"") + cwd + "\" ]");
  ::unsetenv("TAVIRO_EXEC_TEST");
  EXPECT_EQ(got.exit_code, 0);
}

TEST(ExecuteTest, TimeLimitKillsEveryDescendant) {
  TestTempDir dir;
  const std::string pid_file = dir.path() + "/descendant";
  struct Row {
    std::string script;
    bool descendant;  // writes the pid of a process that must die with the run
  };
  const Row rows[] = {
      {"exec sleep 30", false},
      {"sleep 30 & echo $! > " + pid_file + "; exec sleep 30", true},
      {"trap '' TERM HUP INT; sleep 30", false},
      // In a session of its own, so outside the run's process group.
      {"exec setsid -w sh -c 'echo $$ > " + pid_file + "; exec sleep 30'", true},
      // One level further down, below a parent in a new session.
      {"exec setsid -w sh -c 'sleep 30 & echo $! > " + pid_file + "; wait'", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    ::unlink(pid_file.c_str());
    util::LogCapture log;
    log.set_echo(false);
    auto start = std::chrono::steady_clock::now();
    ExecResult got = RunShell(row.script, 500ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.exit_code, -1);
    EXPECT_EQ(got.error.message(), "signal: killed");
    EXPECT_FALSE(got.agent_fault);
    EXPECT_LT(took, 20s);  // far below the 30 s the child would take on its own
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Executing /bin/sh with 2 args: [-c " + row.script + "]",
                                        "Command /bin/sh timed out after 500ms, killed",
                                        "Exit Status: -1"}));
    if (row.descendant) {
      pid_t pid = ReadPid(pid_file);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(WaitUntilGone(pid, 5s));
      ::kill(pid, SIGKILL);  // only if the kill missed it
    }
  }
}

TEST(ExecuteTest, LeftDaemonRunsOnAndIsCollectedByTheSubreaper) {
  // As the agent does: orphans come back to this process's first thread.
  ASSERT_TRUE(BecomeChildSubreaper().ok());
  TestTempDir dir;
  const std::string pid_file = dir.path() + "/daemon";
  util::LogCapture log;
  log.set_echo(false);
  ExecResult got = RunShell("setsid sleep 1 & echo $! > " + pid_file + "; exit 0");
  EXPECT_EQ(got.exit_code, 0);
  pid_t pid = ReadPid(pid_file);
  ASSERT_GT(pid, 0);
  // A command that ends normally leaves its daemon running; the daemon is now ours.
  std::string state;
  pid_t parent = 0;
  ASSERT_TRUE(ReadState(pid, &state, &parent));
  EXPECT_NE(state, "Z");
  EXPECT_EQ(parent, ::getpid());

  // Once the daemon ends, it stays this process's zombie until collected.
  int collected = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       collected == 0 && std::chrono::steady_clock::now() < end;) {
    collected += ReapAdoptedOrphans();
    if (collected == 0) std::this_thread::sleep_for(20ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  EXPECT_EQ(collected, 1);
  EXPECT_FALSE(ReadState(pid, &state, &parent));
  if (collected == 0) ::kill(pid, SIGKILL);
}

TEST(ExecuteTest, GrandchildHoldingThePipeDoesNotHoldTheRun) {
  TestTempDir dir;
  const std::string pid_file = dir.path() + "/grandchild";
  util::LogCapture log;
  log.set_echo(false);
  auto start = std::chrono::steady_clock::now();
  ExecResult got = RunShell("sleep 30 & echo $! > " + pid_file + "; exit 0");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_LT(took, 20s);
  pid_t pid = ReadPid(pid_file);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

TEST(ExecuteTest, PipeFailureIsLogged) {
  TestFileLimit limit(3);  // no new descriptor can be made
  ASSERT_TRUE(limit.lowered());
  util::LogCapture log;
  log.set_echo(false);
  ExecResult got = Execute({"/bin/true"});
  limit.Restore();

  EXPECT_EQ(got.exit_code, -1);
  EXPECT_EQ(got.error.message(), "pipe2: too many open files");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Executing /bin/true with 0 args: []",
                                "Error creating StdoutPipe for Cmd pipe2: too many open files"}));
}

TEST(ExecuteTest, WorksWithoutAProcessDescriptor) {
  // Leave exactly two descriptors free: the pipe takes them, and the process
  // descriptor that watches the child's end cannot be made, so the runner falls back
  // to polling for the child's end.
  TestFileLimit limit(256);
  ASSERT_TRUE(limit.lowered());
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_GE(filler.size(), 2u);
  ::close(filler.back());
  filler.pop_back();
  ::close(filler.back());
  filler.pop_back();

  TestTempDir dir;  // made before: no descriptor is free for it later
  const std::string pid_file = dir.path() + "/grandchild";
  util::LogCapture log;
  log.set_echo(false);
  ExecResult exited = RunShell("exit 3");
  ExecResult drained = RunShell("set -e; head -c 1048576 /dev/zero | tr '\\0' x");
  ExecResult held = RunShell("sleep 30 & echo $! > " + pid_file + "; exit 0");
  ExecResult limited = RunShell("exec sleep 30", 100ms);

  for (int fd : filler) ::close(fd);
  limit.Restore();
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(drained.exit_code, 0);
  EXPECT_EQ(held.exit_code, 0);
  EXPECT_EQ(limited.exit_code, -1);
  EXPECT_TRUE(log.Has("Command /bin/sh timed out after 100ms, killed"));
  pid_t pid = ReadPid(pid_file);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

TEST(ExecuteTest, UnreadableWaitStatusIsLogged) {
  // With SIGCHLD ignored the kernel reaps children itself, so no wait status is left.
  struct sigaction old_chld;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old_chld);
  util::LogCapture log;
  log.set_echo(false);
  ExecResult got = Execute({"/bin/true"});
  sigaction(SIGCHLD, &old_chld, nullptr);

  EXPECT_EQ(got.exit_code, -1);
  EXPECT_EQ(got.error.message(), "wait: no child processes");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Executing /bin/true with 0 args: []",
                                                      "Unable to read wait status"}));
}

TEST(ExecuteTest, RunsOverlap) {
  // Two runs on two threads: each waits for its own child only.
  util::LogCapture log;
  log.set_echo(false);
  ExecResult slow, fast;
  std::thread t([&] { slow = RunShell("sleep 0.3; exit 3"); });
  fast = RunShell("exit 4");
  t.join();
  EXPECT_EQ(slow.exit_code, 3);
  EXPECT_EQ(fast.exit_code, 4);
}

TEST(FindProgramTest, FirstExecutableNonDirectoryEntryWins) {
  TestTempDir dir;
  dir.Write("/a/prog", "#!/bin/sh\n");  // not executable
  dir.Write("/b/prog/inside", "");      // a directory of that name
  dir.Write("/c/prog", "#!/bin/sh\n");
  dir.Write("/d/prog", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((dir.path() + "/b/prog").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir.path() + "/c/prog").c_str(), 0100), 0);  // any execute bit
  ASSERT_EQ(::chmod((dir.path() + "/d/prog").c_str(), 0755), 0);
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c",
                    d = dir.path() + "/d";

  EXPECT_EQ(FindProgram("prog", a + ":" + b + ":" + c + ":" + d), c + "/prog");
  EXPECT_EQ(FindProgram("prog", a + ":" + b + ":" + d), d + "/prog");
  EXPECT_EQ(FindProgram("prog", a + ":" + b), std::nullopt);
  EXPECT_EQ(FindProgram("prog", ""), std::nullopt);
  EXPECT_EQ(FindProgram("", d), std::nullopt);
  EXPECT_EQ(FindProgram("inside", b), std::nullopt);  // not executable

  // An empty entry is the current directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(d.c_str()), 0);
  auto leading = FindProgram("prog", ":" + a);
  auto trailing = FindProgram("prog", a + ":");
  auto middle = FindProgram("prog", a + "::" + c);
  auto none = FindProgram("prog", a);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(leading, "./prog");
  EXPECT_EQ(trailing, "./prog");
  EXPECT_EQ(middle, "./prog");
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace taviro::checks
