// One log line of a result: formatted once and written with one system call. Standard
// error goes to /dev/null while it runs, so the figure is the agent's own cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "util/logging.h"

namespace {

void BM_LogRecorded(benchmark::State& state) {
  int saved = ::dup(STDERR_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);
  for (auto _ : state) taviro::util::Logf("Recorded {} result {}", "check-42", 1);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null_fd);
}
BENCHMARK(BM_LogRecorded);

}  // namespace
