/* spawn_floor RUNS [RATE]: posix_spawn of /bin/true with a pipe on its standard output,
   read to its end, then waitpid; RATE runs per second (0: back to back). Prints the CPU
   microseconds per run of this process and of the children. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"

extern char** environ;

static void run_once(void) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, NULL};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", &actions, NULL, argv, environ) != 0) abort();
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buf[4096];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  int status;
  waitpid(pid, &status, 0);
  close(fds[0]);
}

int main(int argc, char** argv) {
  long runs = argc > 1 ? atol(argv[1]) : 1000;
  double rate = argc > 2 ? atof(argv[2]) : 0;
  if (runs <= 0) return 2;
  for (int i = 0; i < 20; ++i) run_once(); /* warm-up */
  int64_t period = rate > 0 ? (int64_t)(1e9 / rate) : 0;
  double self0 = cpu_us(RUSAGE_SELF), child0 = cpu_us(RUSAGE_CHILDREN);
  int64_t start = mono_ns();
  for (long i = 0; i < runs; ++i) {
    pace(start, period, i);
    run_once();
  }
  double wall = (mono_ns() - start) / 1e3;
  printf("spawn runs=%ld rate=%g self_us=%.1f children_us=%.1f wall_us=%.1f\n", runs, rate,
         (cpu_us(RUSAGE_SELF) - self0) / runs, (cpu_us(RUSAGE_CHILDREN) - child0) / runs,
         wall / runs);
  return 0;
}
