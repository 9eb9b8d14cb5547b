// exec_bench [runs]: the agent's own CPU time per command run of /bin/true through
// Execute, beside a bare posix_spawn + pipe read + waitpid loop. Prints microseconds
// per run of this process's user+system time (RUSAGE_SELF) and of the children's
// (RUSAGE_CHILDREN). The log lines of Execute go to /dev/null, as they are still made.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks/process_runner.h"

namespace {

double Micros(const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; }

struct Sample {
  double self_us = 0, children_us = 0, wall_us = 0;
};

template <typename Fn>
Sample Measure(int runs, Fn fn) {
  rusage s0, c0, s1, c1;
  getrusage(RUSAGE_SELF, &s0);
  getrusage(RUSAGE_CHILDREN, &c0);
  auto w0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  auto w1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &s1);
  getrusage(RUSAGE_CHILDREN, &c1);
  Sample out;
  out.self_us =
      (Micros(s1.ru_utime) + Micros(s1.ru_stime) - Micros(s0.ru_utime) - Micros(s0.ru_stime)) /
      runs;
  out.children_us =
      (Micros(c1.ru_utime) + Micros(c1.ru_stime) - Micros(c0.ru_utime) - Micros(c0.ru_stime)) /
      runs;
  out.wall_us = std::chrono::duration<double, std::micro>(w1 - w0).count() / runs;
  return out;
}

void BareRun() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buf[65536];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  int status;
  waitpid(pid, &status, 0);
  close(fds[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (runs <= 0) return 2;
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, 2);  // the log lines are still formatted and written, to /dev/null

  const std::vector<std::string> args = {"/bin/true"};
  Sample agent, bare;
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) {  // interleaved, so drift hits both alike
    Sample a = Measure(runs / rounds, [&] { taviro::checks::Execute(args); });
    Sample b = Measure(runs / rounds, BareRun);
    agent.self_us += a.self_us / rounds;
    agent.children_us += a.children_us / rounds;
    agent.wall_us += a.wall_us / rounds;
    bare.self_us += b.self_us / rounds;
    bare.children_us += b.children_us / rounds;
    bare.wall_us += b.wall_us / rounds;
  }
  std::printf("runs per loop: %d\n", runs / rounds * rounds);
  std::printf("Execute(/bin/true):   self %.1f us/run, children %.1f us/run, wall %.1f us/run\n",
              agent.self_us, agent.children_us, agent.wall_us);
  std::printf("bare spawn+pipe+wait: self %.1f us/run, children %.1f us/run, wall %.1f us/run\n",
              bare.self_us, bare.children_us, bare.wall_us);
  std::printf("self ratio: %.2f\n", agent.self_us / bare.self_us);
  return 0;
}
