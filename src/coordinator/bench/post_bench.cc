// Measures the CPU cost of one SendObject on a kept-alive connection: N POSTs of a
// result, then CPU microseconds of the calling thread per call (user + system, from
// getrusage), which is where encoding, curl, TLS and logging run.
// Usage: coordinator_post_bench [N] [ENDPOINT [bare]]   (log lines go to standard error)
//   without ENDPOINT: against a plain local server of its own;
//   ENDPOINT: a Coordinator address ("127.0.0.1:8080", "https://localhost:8443"), with
//   the roots of SSL_CERT_FILE / SSL_CERT_DIR as the agent reads them;
//   bare: the same POSTs as a plain libcurl loop on one handle, without the client
//   (the floor that the client's own work is measured against).

#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "coordinator/coordinator_client.h"
#include "fakes/test_http_server.h"

namespace {

double ThreadCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// N POSTs of `body` to `url` on one curl handle with the client's headers (the same
// bytes on the wire, User-Agent included) and TLS roots.
std::function<bool()> BarePost(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  const std::string user_agent = "User-Agent: " + taviro::coordinator::UserAgent();
  for (const char* h : {"Content-Type: application/json", "Accept: application/json",
                        user_agent.c_str(), "Expect:", "Accept-Encoding: gzip"}) {
    headers = curl_slist_append(headers, h);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const char* ca = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  return [curl] {
    long code = 0;
    return curl_easy_perform(curl) == CURLE_OK &&
           curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code < 400;
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace taviro;
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const std::string given = argc > 2 ? argv[2] : "";
  const bool bare = argc > 3 && std::string(argv[3]) == "bare";

  std::unique_ptr<testing::TestHttpServer> server;
  if (given.empty()) {
    server = std::make_unique<testing::TestHttpServer>([](const testing::RecordedRequest&) {
      return testing::ServerReply{200, "OK", {}, ""};
    });
  }
  const std::string endpoint = given.empty() ? server->HostPort() : given;
  platform::CurlTransportOptions options;
  options.tls = platform::TlsSettings::CoordinatorFromEnvironment();
  platform::CurlTransport transport{options};
  coordinator::CoordinatorClient client(transport);
  coordinator::EndpointPolicy policy;
  if (!coordinator::EndpointPolicy::FromFirstContact(endpoint, &policy).ok()) return 2;
  client.set_policy(policy);
  const std::vector<std::string> endpoints = {endpoint};

  model::CheckResult result;
  model::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", &result.subject_check.subject_id);
  model::ParseUuid("6ba7b811-9dad-11d1-80b4-00c04fd430c8", &result.subject_check.check_id);
  result.id = model::NewTimeUuid();
  result.time = model::Time::Now();
  result.status = model::CheckStatus::kOk;

  std::function<bool()> post = [&] {
    return client.SendObject("POST", "/checkresults", endpoints, result).ok();
  };
  if (bare) {
    std::string url, user, password, body;
    if (!policy.Resolve(endpoint, "/checkresults", &url, &user, &password).ok()) return 2;
    if (!model::EncodeJson(result, &body).ok()) return 2;
    post = BarePost(url, body);
  }

  for (int i = 0; i < 100; ++i) post();
  const double cpu0 = ThreadCpuMicros();
  const auto wall0 = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    if (!post()) ++failed;
  }
  const double cpu = ThreadCpuMicros() - cpu0;
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("calls %d failed %d connections %d\n", n, failed,
              server ? server->connections() : -1);
  std::printf("cpu per call: %.1f us (client thread, user+sys); wall per call: %.1f us\n", cpu / n,
              wall / n);
  return failed == 0 ? 0 : 1;
}
