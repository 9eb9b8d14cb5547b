#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/endpoint.h"
#include "coordinator/protocol_errors.h"
#include "model/json_codec.h"
#include "model/records.h"
#include "model/time_text.h"
#include "platform/http_transport.h"
#include "util/logging.h"
#include "util/status.h"

namespace taviro::coordinator {

// An error answer's text is quoted in the attempt's error up to this many bytes; the
// rest of its body is read and dropped.
inline constexpr size_t kQuotedErrorBytes = 1024;

// "Taviro/0.4.1 (linux; amd64) gcc-12.2.0": the User-Agent of every request, with the
// version of the build, as the banner shows it.
const std::string& UserAgent();

// A uniformly random order of the positions 0..n-1, drawn from the one process-wide
// generator (seeded once with a fixed value, drawn under a lock), so every run of
// the agent draws the same sequence of orders. Safe from any thread.
std::vector<size_t> EndpointOrder(size_t n);

// Extra request headers of a fetch, name to value.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// How a send that failed may fare if tried again, for callers that retry.
struct SendReport {
  // Some endpoint failed for a reason that may pass: no connection, no answer within
  // the attempt limit, a reset, or an answer of 5xx, 408 or 429. Answers of 400 or more
  // other than those are final, as is a URL that cannot be formed.
  bool may_pass = false;
  // The longest wait that a 429 or 503 answer asked for in its Retry-After header
  // (seconds or an HTTP date), if any.
  std::optional<std::chrono::seconds> retry_after;
  // The error text of the last attempt that failed.
  std::string last_error;
};

// How a send logs.
struct SendOptions {
  // Log nothing per attempt: the caller summarises (retries of held results).
  bool quiet = false;
};

// Moves one JSON object between the agent and one of several Coordinator endpoints
// ("host:port" over plain HTTP, or an address with a scheme as coordinator::Endpoint
// describes). Endpoints are tried one at a time in a fresh random order until one
// succeeds; every attempt is logged, the caller gets success or a summary error. An
// endpoint that the policy refuses (plain HTTP after an https:// first contact,
// credentials without TLS) counts as a failed attempt whose reason is logged; nothing
// is sent to it. Holds no state besides the transport and the policy, both read
// only once set, so it is safe to call from many threads at once.
class CoordinatorClient {
 public:
  explicit CoordinatorClient(platform::HttpTransport& transport)
      : transport_(transport), id_(NewId()) {}

  // The client of the process: a CurlTransport with the coordinator settings and the
  // proxy and TLS variables read from the environment at first use.
  static CoordinatorClient& Default();

  // Settles how endpoints are reached. Called once, before any request.
  void set_policy(EndpointPolicy policy) {
    policy_ = std::move(policy);
    id_ = NewId();  // what threads resolved under the old policy no longer holds
  }

  // Encodes `payload` and sends it with `method` to "http://<endpoint><path>" until
  // one endpoint answers below 400. Returns OK, "No endpoints provided." (nothing sent
  // or logged) or AllEndpointsFailed(). A payload that cannot be encoded ends
  // the process through util::LogFatal.
  template <typename Record>
  util::Status SendObject(std::string_view method, std::string_view path,
                          const std::vector<std::string>& endpoints, const Record& payload) {
    if (endpoints.empty()) return NoEndpoints();
    std::string body;
    util::Status encoded = model::EncodeJson(payload, &body);
    if (!encoded.ok()) util::LogFatal(encoded.message());
    return SendEncoded(method, path, endpoints, body);
  }

  // Fetches "http://<endpoint><path>" with `headers` (e.g. If-Modified-Since) until one
  // endpoint succeeds. A fresh answer replaces `*payload` as a whole by the record
  // decoded from its body (a body of just null leaves it); a 304 leaves it untouched
  // and also counts as success; any failure leaves it untouched. `*expires` gets the
  // answer's Expires instant (UTC), the zero time when that is missing or not an
  // IMF-fixdate, or the current time with the error for an empty list. Once `*abandon`
  // (when given) is set, the attempt in progress ends within about a second and no
  // further endpoint is tried.
  template <typename Record>
  util::Status GetObject(std::string_view path, const RequestHeaders& headers,
                         const std::vector<std::string>& endpoints, Record* payload,
                         model::Time* expires, const std::atomic<bool>* abandon = nullptr) {
    return Fetch(
        path, headers, endpoints, expires,
        [payload](std::string_view body) { return model::DecodeJson(body, payload); }, abandon);
  }

  // SendObject that also says how a failure may fare if tried again (`*report`, which
  // is reset first) and logs as `options` say.
  template <typename Record>
  util::Status SendObject(std::string_view method, std::string_view path,
                          const std::vector<std::string>& endpoints, const Record& payload,
                          const SendOptions& options, SendReport* report) {
    *report = SendReport();
    if (endpoints.empty()) return NoEndpoints();
    std::string body;
    util::Status encoded = model::EncodeJson(payload, &body);
    if (!encoded.ok()) util::LogFatal(encoded.message());
    return SendEncoded(method, path, endpoints, body, options, report);
  }

  // Sends an already encoded body; SendObject without the encoding step.
  util::Status SendEncoded(std::string_view method, std::string_view path,
                           const std::vector<std::string>& endpoints, std::string_view body,
                           const SendOptions& options = {}, SendReport* report = nullptr);

 private:
  using Decoder = std::function<util::Status(std::string_view body)>;

  util::Status Fetch(std::string_view path, const RequestHeaders& headers,
                     const std::vector<std::string>& endpoints, model::Time* expires,
                     const Decoder& decode, const std::atomic<bool>* abandon);
  // One endpoint's URL for `path` and its credentials.
  struct Target {
    std::string url;
    std::string username;
    std::string password;
  };

  // The target of `address` for `path` by the policy, or the reason it is refused.
  // Points into the calling thread's memory of its last resolution, valid until the
  // thread's next call.
  util::Status ResolveTarget(std::string_view address, std::string_view path,
                             const Target** out) const;
  static uint64_t NewId();

  // What an attempt at one endpoint leaves to do.
  enum class Next { kDone, kTryNext, kGiveUp };
  // Tries `endpoints` one at a time, in EndpointOrder, with `attempt(target)` for `path`,
  // until an attempt is kDone (OK) or kGiveUp, or every endpoint was tried (all failed).
  // An endpoint the policy refuses is logged and skipped.
  template <typename Attempt>
  util::Status TryEndpoints(std::string_view path, const std::vector<std::string>& endpoints,
                            Attempt attempt);

  util::Status SendOnce(std::string_view method, const Target& target, std::string_view body,
                        SendReport* report);
  util::Status GetOnce(const Target& target, const RequestHeaders& headers, const Decoder& decode,
                       model::Time* expiry, const std::atomic<bool>* abandon);

  platform::HttpTransport& transport_;
  EndpointPolicy policy_;
  uint64_t id_;  // unique in the process for this client and policy
};

}  // namespace taviro::coordinator
