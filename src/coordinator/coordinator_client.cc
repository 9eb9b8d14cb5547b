#include "coordinator/coordinator_client.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "model/duration_text.h"
#include "platform/build_info.h"
#include "platform/build_target.h"
#include "util/ascii.h"
#include "util/mutex.h"
#include "util/never_destroyed.h"

namespace taviro::coordinator {
namespace {

using Clock = std::chrono::steady_clock;

model::Duration Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Sets a header, replacing an earlier value of the same name (any letter case).
void SetHeader(platform::HttpHeaders* headers, std::string_view name, std::string value) {
  std::string canonical = platform::CanonicalHeaderName(name);
  for (auto& [n, v] : *headers) {
    if (util::EqualsIgnoreAsciiCase(n, canonical)) {
      n = std::move(canonical);
      v = std::move(value);
      return;
    }
  }
  headers->emplace_back(std::move(canonical), std::move(value));
}

// The start of a peer's text that an error message quotes: at most
// kQuotedErrorBytes, never ending inside a UTF-8 sequence, and marked when cut.
// `text` holds the first bytes of `total_bytes` (one more than is quoted, when there
// are more, so the cut can see whether it splits a character).
std::string QuotedStart(std::string_view text, uint64_t total_bytes) {
  if (text.size() <= kQuotedErrorBytes && total_bytes <= text.size()) return std::string(text);
  size_t cut = std::min(text.size(), kQuotedErrorBytes);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return fmt::format("{}... [cut, {} bytes in all]", text.substr(0, cut),
                     std::max<uint64_t>(total_bytes, text.size()));
}

}  // namespace

const std::string& UserAgent() {
  static util::NeverDestroyed<const std::string> text(
      "Taviro/" + std::string(platform::kVersion) + " (" + platform::OsName() + "; " +
      platform::ArchName() + ") " + platform::ToolchainVersion());
  return *text;
}

std::vector<size_t> EndpointOrder(size_t n) {
  // Seeded once with a constant: every run of the agent draws the same orders.
  static util::Mutex mu;
  static std::mt19937_64 generator(0x7461766972'6f0001ULL);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  util::MutexLock lock(mu);
  std::shuffle(order.begin(), order.end(), generator);
  return order;
}

CoordinatorClient& CoordinatorClient::Default() {
  // Never destroyed: posting threads may still be sending while the process exits.
  static util::NeverDestroyed<platform::CurlTransport> transport([] {
    platform::CurlTransportOptions options;
    options.redirects = platform::RedirectPolicy::Standard();
    options.proxy = platform::ProxySettings::CoordinatorFromEnvironment();
    options.tls = platform::TlsSettings::CoordinatorFromEnvironment();
    options.refuse_https_downgrade = true;
    return options;
  }());
  static util::NeverDestroyed<CoordinatorClient> client(*transport);
  return *client;
}

uint64_t CoordinatorClient::NewId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

util::Status CoordinatorClient::ResolveTarget(std::string_view address, std::string_view path,
                                              const Target** out) const {
  // A posting thread sends to the same endpoint and path again and again; parsing the
  // address each time costs as much as the rest of the client's own work. Refusals are
  // not remembered: each is found and logged anew.
  struct Resolved {
    uint64_t client = 0;
    std::string address;
    std::string path;
    Target target;
  };
  thread_local Resolved last;
  if (last.client != id_ || last.address != address || last.path != path) {
    last.client = 0;
    util::Status s = policy_.Resolve(address, path, &last.target.url, &last.target.username,
                                     &last.target.password);
    if (!s.ok()) return s;
    last.client = id_;
    last.address.assign(address);
    last.path.assign(path);
  }
  *out = &last.target;
  return util::Status::OK();
}

template <typename Attempt>
util::Status CoordinatorClient::TryEndpoints(std::string_view path,
                                             const std::vector<std::string>& endpoints,
                                             Attempt attempt) {
  if (endpoints.empty()) return NoEndpoints();
  for (size_t i : EndpointOrder(endpoints.size())) {
    const Target* target = nullptr;
    util::Status usable = ResolveTarget(endpoints[i], path, &target);
    if (!usable.ok()) {
      util::Log(usable.message());
      continue;
    }
    const Next next = attempt(*target);
    if (next == Next::kDone) return util::Status::OK();
    if (next == Next::kGiveUp) break;
  }
  return AllEndpointsFailed();
}

util::Status CoordinatorClient::SendEncoded(std::string_view method, std::string_view path,
                                            const std::vector<std::string>& endpoints,
                                            std::string_view body, const SendOptions& options,
                                            SendReport* report) {
  SendReport unused;
  if (report == nullptr) report = &unused;
  return TryEndpoints(path, endpoints, [&](const Target& target) {
    const Clock::time_point start = Clock::now();
    util::Status s = SendOnce(method, target, body, report);
    const model::Duration took = Since(start);
    if (s.ok()) {
      if (!options.quiet) {
        util::Logf("Saved object to {} in {}", target.url, model::FormatDuration(took));
      }
      return Next::kDone;
    }
    if (!options.quiet) util::Logf("{} => {}\n", target.url, s.message());
    report->last_error = s.message();
    return Next::kTryNext;
  });
}

namespace {

// The wait a Retry-After value asks for: delay-seconds or an HTTP date.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Far beyond any bound a caller applies: only the order of magnitude matters.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  model::Time when;
  if (!model::ParseHttpDate(value, &when).ok()) return std::nullopt;
  const model::Duration ahead = when.NanosSince(model::Time::Now());
  return std::chrono::seconds(std::max<model::Duration>(ahead, 0) / model::kSecond);
}

// Whether an answer's status may change if the same request comes again later.
bool StatusMayPass(int code) { return code >= 500 || code == 408 || code == 429; }

}  // namespace

util::Status CoordinatorClient::SendOnce(std::string_view method, const Target& target,
                                         std::string_view body, SendReport* report) {
  const std::string& url = target.url;
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.username = target.username;
  request.password = target.password;
  request.body = body;
  request.headers.reserve(3);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", UserAgent());
  // The answer's body matters only to explain a failure, and its start is enough.
  request.body_use = platform::BodyUse::kPrefixOnError;
  request.kept_prefix_bytes = kQuotedErrorBytes + 1;
  platform::HttpResponse response;
  util::Status s = transport_.Do(request, &response);
  if (!s.ok()) {
    // No usable answer: the Coordinator or the way to it may come back, unless the
    // URL itself is wrong.
    if (platform::ValidateUrl("Post", url).ok()) report->may_pass = true;
    return s;
  }
  if (response.status_code >= 400) {
    if (StatusMayPass(response.status_code)) report->may_pass = true;
    if (response.status_code == 429 || response.status_code == 503) {
      std::optional<std::chrono::seconds> wait = RetryAfter(response.Header("Retry-After"));
      if (wait && (!report->retry_after || *wait > *report->retry_after)) {
        report->retry_after = wait;
      }
    }
    return util::Status::Error(fmt::format("{} returned {}: {}", url,
                                           QuotedStart(response.status_text, 0),
                                           QuotedStart(response.body, response.body_bytes)));
  }
  return util::Status::OK();
}

util::Status CoordinatorClient::Fetch(std::string_view path, const RequestHeaders& headers,
                                      const std::vector<std::string>& endpoints,
                                      model::Time* expires, const Decoder& decode,
                                      const std::atomic<bool>* abandon) {
  *expires = model::Time::Now();
  return TryEndpoints(path, endpoints, [&](const Target& target) {
    const Clock::time_point start = Clock::now();
    util::Status s = GetOnce(target, headers, decode, expires, abandon);
    const model::Duration took = Since(start);
    util::Logf("Received object from {} in {}", target.url, model::FormatDuration(took));
    if (s.ok() || s.IsNotModified()) return Next::kDone;
    util::Logf("{} => {}\n", target.url, s.message());
    // The agent stops: try no more.
    return abandon != nullptr && abandon->load() ? Next::kGiveUp : Next::kTryNext;
  });
}

util::Status CoordinatorClient::GetOnce(const Target& target, const RequestHeaders& headers,
                                        const Decoder& decode, model::Time* expiry,
                                        const std::atomic<bool>* abandon) {
  *expiry = model::Time::Now();
  platform::HttpRequest request;
  request.method = "GET";
  request.url = target.url;
  request.username = target.username;
  request.password = target.password;
  request.headers.reserve(2 + headers.size());
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", UserAgent());
  for (const auto& [name, value] : headers) SetHeader(&request.headers, name, value);
  // An error answer is told by its status line; its body is not read.
  request.body_use = platform::BodyUse::kKeepUnlessError;
  request.abandon = abandon;
  platform::HttpResponse response;
  util::Status s = transport_.Do(request, &response);
  if (!s.ok()) return s;
  if (response.status_code >= 400) {
    return util::Status::Error(
        fmt::format("{}: {}", response.status_code, QuotedStart(response.status_text, 0)));
  }

  model::Time parsed;
  util::Status date = model::ParseHttpDate(response.Header("Expires"), &parsed);
  if (!date.ok()) {
    util::Log(date.message());
    parsed = model::Time{};
  }
  *expiry = parsed;
  if (response.status_code == 304) return NotModified();

  util::Logf("[DEBUG] Config: {}\n", response.body);
  // DecodeJson fills a fresh record and replaces the caller's only on success.
  return decode(response.body);
}

}  // namespace taviro::coordinator
