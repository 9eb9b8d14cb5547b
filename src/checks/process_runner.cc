#include "checks/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "checks/descendants.h"
#include "model/duration_text.h"
#include "util/deadline.h"
#include "util/errno_text.h"
#include "util/logging.h"

namespace taviro::checks {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
// Without a pidfd (a kernel before 5.3) the child's end is polled this often.
constexpr std::chrono::milliseconds kFallbackSlice{10};

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string Join(const std::vector<std::string>& args, size_t from) {
  std::string out;
  for (size_t i = from; i < args.size(); ++i) {
    if (i > from) out += ' ';
    out += args[i];
  }
  return out;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Errors of the agent's own resources, as opposed to faults of the program named.
bool IsResourceError(int err) {
  return err == EAGAIN || err == ENOMEM || err == EMFILE || err == ENFILE;
}

// Starts `path` with `argv` as the child described in the header, its standard output
// on `stdout_fd`. Returns 0 or the error number.
int Spawn(const std::string& path, const std::vector<std::string>& args, int stdout_fd,
          pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // dup2 first: should the pipe sit on descriptor 0 or 2, opening /dev/null there
  // afterwards does no harm. The pipe's ends are close-on-exec, the dup is not. Then
  // close everything above 2, which also covers descriptors that other threads open
  // without close-on-exec, and leaves room for the opens even when the agent's
  // descriptor table is full.
  int rc = posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The agent ignores SIGPIPE and blocks SIGINT and SIGTERM; the child must start
  // clean. Its own process group lets the time limit kill its descendants too.
  sigset_t empty, all;
  sigemptyset(&empty);
  // Every bit, not sigfillset(): that leaves out the C library's two internal signals
  // (32 and 33), which the spawn code then sets to "ignored" in the child, and an
  // ignored disposition survives exec.
  std::memset(&all, 0xff, sizeof all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc == 0) rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), environ);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Reads and discards the child's output until the child has ended or the deadline
// has passed. The output is drained on this thread, so no reader thread is started per
// run; reading stops at the child's end even if a grandchild holds the pipe open.
// Returns true when the deadline passed first. Sets `*reaped` (with `*wstatus`) when
// the child's end was already collected, and `*wait_errno` when collecting it failed.
bool DrainUntilEnd(pid_t pid, int read_fd, Clock::time_point deadline, bool* reaped, int* wstatus,
                   int* wait_errno) {
  // Close-on-exec; readable once the child has ended. Called through syscall(): the
  // C library's header of this release lacks C linkage for it.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::unique_ptr<char[]> buffer;
  bool pipe_open = true;
  bool timed_out = false;

  for (;;) {
    if (pidfd < 0) {
      pid_t r = ::waitpid(pid, wstatus, WNOHANG);
      if (r == pid) {
        *reaped = true;
        break;
      }
      if (r < 0 && errno != EINTR) {
        *wait_errno = errno;
        break;
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    if (pidfd < 0) wait = std::min<std::chrono::nanoseconds>(wait, kFallbackSlice);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);

    struct pollfd fds[2];
    nfds_t n = 0;
    int pipe_slot = -1, pid_slot = -1;
    if (pipe_open) {
      pipe_slot = static_cast<int>(n);
      fds[n++] = {read_fd, POLLIN, 0};
    }
    if (pidfd >= 0) {
      pid_slot = static_cast<int>(n);
      fds[n++] = {pidfd, POLLIN, 0};
    }
    int rc = ::ppoll(fds, n, &ts, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;  // cannot watch any more: the caller waits for the child without a limit
    }
    if (pipe_slot >= 0 && (fds[pipe_slot].revents & POLLIN) != 0) {
      if (!buffer) buffer.reset(new char[kReadChunk]);  // only for a child that writes
      ssize_t got = ::read(read_fd, buffer.get(), kReadChunk);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) pipe_open = false;
    } else if (pipe_slot >= 0 && fds[pipe_slot].revents != 0) {
      pipe_open = false;  // hang-up with nothing left to read: the end of the output
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) break;  // the child has ended
  }
  CloseFd(pidfd);
  return timed_out;
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& name, std::string_view path_list) {
  if (name.empty() || path_list.empty()) return std::nullopt;
  for (;;) {
    size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

ExecResult Execute(const std::vector<std::string>& args, std::chrono::nanoseconds time_limit) {
  if (args.empty()) return {-1, util::Status::Error("exec: no command")};
  const std::string& name = args[0];
  util::Logf("Executing {} with {} args: [{}]", name, args.size() - 1, Join(args, 1));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::string error = "pipe2: " + util::LowerErrnoText(errno);
    util::Log("Error creating StdoutPipe for Cmd " + error);
    return {-1, util::Status::Error(error), true};
  }
  const int read_fd = fds[0], write_fd = fds[1];

  std::string path = name;
  int start_errno = 0;
  if (name.find('/') == std::string::npos) {
    const char* path_var = std::getenv("PATH");
    std::optional<std::string> found = FindProgram(name, path_var ? path_var : "");
    if (!found) {
      CloseFd(read_fd);
      CloseFd(write_fd);
      return {-1,
              util::Status::Error("exec: \"" + name + "\": executable file not found in $PATH")};
    }
    path = *found;
  }
  if (std::any_of(args.begin(), args.end(), HasNul)) start_errno = EINVAL;

  pid_t pid = -1;
  const Clock::time_point deadline = util::DeadlineAfter(Clock::now(), time_limit);
  if (start_errno == 0) start_errno = Spawn(path, args, write_fd, &pid);
  if (start_errno != 0) {
    CloseFd(write_fd);
    CloseFd(read_fd);
    return {-1, util::Status::Error("fork/exec " + path + ": " + util::LowerErrnoText(start_errno)),
            IsResourceError(start_errno)};
  }

  // Our copy of the write end stays open until the child has ended: the pipe then never
  // hangs up, so the wait wakes once, at the child's end, rather than first at the
  // hang-up its exit causes a few microseconds before. Reading stops at the child's end
  // either way.
  bool reaped = false;
  int wstatus = 0, wait_errno = 0;
  const bool timed_out = DrainUntilEnd(pid, read_fd, deadline, &reaped, &wstatus, &wait_errno);
  CloseFd(write_fd);
  if (timed_out) {
    KillProcessTree(pid);
    util::Logf("Command {} timed out after {}, killed", name,
               model::FormatDuration(time_limit.count()));
  }
  while (!reaped && wait_errno == 0) {
    if (::waitpid(pid, &wstatus, 0) == pid) {
      reaped = true;
    } else if (errno != EINTR) {
      wait_errno = errno;
    }
  }
  // Output not read by now is dropped; a grandchild writing on gets EPIPE or SIGPIPE.
  CloseFd(read_fd);

  if (!reaped || !(WIFEXITED(wstatus) || WIFSIGNALED(wstatus))) {
    util::Log("Unable to read wait status");
    return {-1, util::Status::Error("wait: " +
                                    util::LowerErrnoText(wait_errno != 0 ? wait_errno : EINVAL))};
  }
  if (WIFEXITED(wstatus)) {
    const int code = WEXITSTATUS(wstatus);
    util::Logf("Exit Status: {}", code);
    if (code == 0) return {0, util::Status::OK()};
    return {code, util::Status::Error("exit status " + std::to_string(code))};
  }
  util::Log("Exit Status: -1");
  return {-1, util::Status::Error("signal: " + util::LowerSignalText(WTERMSIG(wstatus)))};
}

}  // namespace taviro::checks
