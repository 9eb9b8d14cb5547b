// Measures the CPU cost of one SendObject on a kept-alive connection to a local
// server: N POSTs of a result, then CPU microseconds of the calling thread per call
// (user + system, from getrusage), which is where encoding, curl and logging run.
// Usage: coordinator_post_bench [N]   (log lines go to standard error)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "coordinator/coordinator_client.h"
#include "fakes/test_http_server.h"

namespace {

double ThreadCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace taviro;
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  testing::TestHttpServer server([](const testing::RecordedRequest&) {
    return testing::ServerReply{200, "OK", {}, ""};
  });
  platform::CurlTransport transport{platform::CurlTransportOptions{}};
  coordinator::CoordinatorClient client(transport);
  const std::vector<std::string> endpoints = {server.HostPort()};

  model::CheckResult result;
  model::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", &result.subject_check.subject_id);
  model::ParseUuid("6ba7b811-9dad-11d1-80b4-00c04fd430c8", &result.subject_check.check_id);
  result.id = model::NewTimeUuid();
  result.time = model::Time::Now();
  result.status = model::CheckStatus::kOk;

  for (int i = 0; i < 100; ++i) client.SendObject("POST", "/checkresults", endpoints, result);
  const double cpu0 = ThreadCpuMicros();
  const auto wall0 = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    if (!client.SendObject("POST", "/checkresults", endpoints, result).ok()) ++failed;
  }
  const double cpu = ThreadCpuMicros() - cpu0;
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("calls %d failed %d connections %d\n", n, failed, server.connections());
  std::printf("cpu per call: %.1f us (client thread, user+sys); wall per call: %.1f us\n", cpu / n,
              wall / n);
  return failed == 0 ? 0 : 1;
}
