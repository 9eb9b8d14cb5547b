#include "platform/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "util/ascii.h"
#include "util/errno_text.h"
#include "util/mutex.h"

namespace taviro::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The characters of an HTTP token (method, header name), by byte value.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// CR, LF or NUL: what would end a header line early or cut it.
bool HasLineBreakOrNul(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "GET" -> "Get": the operation as error messages name it.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = util::AsciiLower(op[i]);
  return op;
}

util::Status RequestError(std::string_view op, std::string_view url, std::string_view reason) {
  return util::Status::Error(fmt::format("{} \"{}\": {}", op, url, reason));
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string FirstSet(const char* a, const char* b) {
  std::string v = Getenv(a);
  return v.empty() ? Getenv(b) : v;
}

// Owns one parsed URL of the curl URL API.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  std::string Get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(h, part, &text, 0) != CURLUE_OK || text == nullptr) return std::string();
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// Parses `url` into `parsed` after the checks that the URL parser alone does not
// make: the percent escapes (curl lets a broken one through) and the scheme.
util::Status ParseUrl(std::string_view op, std::string_view url, UrlHandle* parsed) {
  // A percent sign must start an escape everywhere but in the query, which is
  // passed on as it stands.
  size_t query = url.find('?');
  size_t fragment = url.find('#');
  if (query != std::string_view::npos && fragment != std::string_view::npos && fragment < query) {
    query = std::string_view::npos;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (query != std::string_view::npos && i >= query &&
        (fragment == std::string_view::npos || i < fragment)) {
      continue;
    }
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) {
      return util::Status::Error(fmt::format("parse \"{}\": invalid URL escape \"{}\"", url,
                                             url.substr(i, std::min<size_t>(3, url.size() - i))));
    }
  }

  std::string scheme;
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view s = url.substr(0, colon);
    bool valid = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
    for (char c : s) {
      valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    }
    if (valid) {
      for (char c : s) scheme.push_back(util::AsciiLower(c));
    }
  }
  if (scheme != "http" && scheme != "https") {
    return RequestError(op, url, fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }

  std::string text(url);
  CURLUcode rc = curl_url_set(parsed->h, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return util::Status::Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  return util::Status::OK();
}

bool IsLoopbackHost(std::string_view host) {
  if (util::EqualsIgnoreAsciiCase(host, "localhost")) return true;
  if (host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  std::string h;
  for (char c : host) h.push_back(util::AsciiLower(c));
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view raw = no_proxy.substr(start, end - start);
    start = end + 1;
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    if (raw.empty()) continue;
    if (raw == "*") return true;
    std::string entry;
    for (char c : raw) entry.push_back(util::AsciiLower(c));
    // An entry's port, if any, is ignored: entries name hosts.
    size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos &&
        entry.find(':') == colon) {
      entry.resize(colon);
    }
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Opens every socket of curl's with close-on-exec, so programs that the command
// check starts inherit no connection of ours.
curl_socket_t OpenSocketCloexec(void*, curlsocktype, struct curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// What the callbacks of one request (one hop) fill in.
struct HopState {
  BodyUse body_use = BodyUse::kKeep;
  size_t max_kept = 0;
  size_t prefix_bytes = 0;
  bool too_big = false;
  std::string status_text;
  HttpHeaders headers;
  std::string body;
  uint64_t body_bytes = 0;
  int parsed_code = 0;
};

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kAbandoned = "request abandoned as the agent stops";

// Asks curl to give up the transfer once the request's abandon flag is set. curl calls
// it at least about once a second, also while it waits to connect or for an answer.
int OnProgress(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(abandon)->load() ? 1 : 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<HopState*>(user);
  size_t n = size * count;
  std::string_view line = TrimLineEnd(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block (after a 1xx answer, say): only the last one counts.
    hop->headers.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    hop->status_text.assign(rest);
    hop->parsed_code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      hop->parsed_code = hop->parsed_code * 10 + (rest[i] - '0');
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  hop->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<HopState*>(user);
  size_t n = size * count;
  hop->body_bytes += n;
  if (hop->body_use == BodyUse::kPrefixOnError) {
    // Keep the start of an error answer; read the rest and drop it, so the
    // connection stays usable.
    if (hop->parsed_code >= 400 && hop->body.size() < hop->prefix_bytes) {
      hop->body.append(data, std::min(n, hop->prefix_bytes - hop->body.size()));
    }
    return n;
  }
  const bool keep = hop->body_use == BodyUse::kKeep ||
                    (hop->body_use == BodyUse::kKeepUnlessError && hop->parsed_code < 400);
  if (!keep) return n;
  if (hop->body.size() + n > hop->max_kept) {
    hop->too_big = true;
    return 0;  // aborts the transfer with a write error
  }
  hop->body.append(data, n);
  return n;
}

bool Contains(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (util::EqualsIgnoreAsciiCase(n, name)) return true;
  }
  return false;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

util::Status AppendHeader(Slist* list, std::string line) {
  curl_slist* next = curl_slist_append(list->get(), line.c_str());
  if (next == nullptr) return util::Status::Error("out of memory building request headers");
  list->release();
  list->reset(next);
  return util::Status::OK();
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (util::EqualsIgnoreAsciiCase(n, name)) return v;
  }
  return std::string();
}

RedirectPolicy RedirectPolicy::Standard() {
  RedirectPolicy p;
  p.get_follows = {301, 302, 303, 307};
  p.post_follows = {302, 303};
  p.max_requests = 10;
  return p;
}

ProxySettings ProxySettings::CoordinatorFromEnvironment() {
  ProxySettings p;
  p.http_proxy = FirstSet("HTTP_PROXY", "http_proxy");
  p.https_proxy = p.http_proxy;
  p.no_proxy = FirstSet("NO_PROXY", "no_proxy");
  p.refuse_proxy = !Getenv("REQUEST_METHOD").empty();
  return p;
}

ProxySettings ProxySettings::CheckFromEnvironment() {
  ProxySettings p;
  p.http_proxy = FirstSet("HTTP_PROXY", "http_proxy");
  p.https_proxy = FirstSet("HTTPS_PROXY", "https_proxy");
  p.no_proxy = FirstSet("NO_PROXY", "no_proxy");
  p.refuse_proxy = !Getenv("REQUEST_METHOD").empty();
  return p;
}

std::string ProxySettings::ProxyFor(std::string_view scheme, std::string_view host) const {
  const std::string& proxy =
      util::EqualsIgnoreAsciiCase(scheme, "https") ? https_proxy : http_proxy;
  if (proxy.empty() || IsLoopbackHost(host) || NoProxyMatches(no_proxy, host)) return std::string();
  return proxy;
}

TlsSettings TlsSettings::CoordinatorFromEnvironment() {
  TlsSettings t;
  t.tls12_or_later = true;
  t.ca_file = Getenv("SSL_CERT_FILE");
  t.ca_dir = Getenv("SSL_CERT_DIR");
  return t;
}

std::string CanonicalHeaderName(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? util::AsciiUpper(c) : util::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

util::Status ValidateUrl(std::string_view op, std::string_view url) {
  UrlHandle parsed;
  return ParseUrl(op, url, &parsed);
}

// An easy handle with the error buffer that curl writes its detailed text into. It
// keeps at most one connection: the one to `origin`, idle since `idle_since`.
struct EasyHandle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string origin;
  Clock::time_point idle_since;
  // curl's list of request headers and what it was built from: a handle mostly sends
  // the same headers again, so the list is built only when they change.
  Slist header_list;
  HttpHeaders list_headers;
  bool list_has_body = false;
  bool list_accept_encoding = false;  // the headers carry their own Accept-Encoding
};

namespace {

void DestroyHandle(EasyHandle* handle) {
  curl_easy_cleanup(handle->curl);  // closes its connection, if any
  delete handle;
}

// "https://example.org:443 via http://proxy:3128": what a kept connection leads to.
std::string OriginOf(const UrlHandle& url, std::string_view proxy) {
  std::string origin = url.Get(CURLUPART_SCHEME);
  origin.append("://").append(url.Get(CURLUPART_HOST)).append(":");
  char* port = nullptr;
  if (curl_url_get(url.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    origin.append(port);
    curl_free(port);
  }
  if (!proxy.empty()) origin.append(" via ").append(proxy);
  return origin;
}

// Where a URL leads, as a transport settles it before each hop. Read only once made.
struct UrlAim {
  bool https = false;
  std::string proxy;   // empty: direct
  std::string origin;  // OriginOf
};

// The last URL that this thread aimed at through a transport (by its id), and where
// it leads. A worker or posting thread sends to the same URL again and again;
// parsing it, choosing its proxy and naming its origin every time cost more than the
// rest of the request's set-up together.
struct LastAim {
  uint64_t transport = 0;
  std::string url;
  std::shared_ptr<const UrlAim> aim;
};

std::atomic<uint64_t> next_transport_id{1};

}  // namespace

// The idle handles, and with them every kept connection of the transport: at most
// `max_idle_handles`, each closed once it has been idle for `idle_timeout`. A sweeper
// thread closes them on time whether or not requests come.
struct CurlTransport::Pool {
  Pool(size_t max_idle, std::chrono::milliseconds idle_timeout)
      : max_idle(max_idle), idle_timeout(idle_timeout) {
    // The sweeper takes no signal, whenever the transport is made: the process's
    // signals (the stop signals above all) belong to the threads that wait for them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    sweeper = std::thread([this] { Sweep(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  ~Pool() {
    {
      util::MutexLock lock(mu);
      stopping = true;
    }
    wake.notify_all();
    sweeper.join();
    for (EasyHandle* h : idle) DestroyHandle(h);
  }

  // The most recently used idle handle whose connection leads to `origin`, or null.
  EasyHandle* Take(const std::string& origin) {
    util::MutexLock lock(mu);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->origin == origin) {
        EasyHandle* h = *it;
        idle.erase(std::next(it).base());
        return h;
      }
    }
    return nullptr;
  }

  // Keeps `handle` idle; when that makes too many, the one idle longest is closed.
  void Put(EasyHandle* handle) {
    handle->idle_since = Clock::now();
    EasyHandle* evicted = nullptr;
    bool wake_sweeper = false;
    {
      util::MutexLock lock(mu);
      if (max_idle == 0) {
        evicted = handle;
      } else {
        if (idle.size() >= max_idle) {
          evicted = idle.front();
          idle.pop_front();
        }
        idle.push_back(handle);
      }
      wake_sweeper = sweeper_unbounded;
    }
    // Only a sweeper that sleeps without a deadline needs waking. One that waits for
    // the expiry of a handle idle earlier wakes by itself no later than the handle
    // put now expires, and then waits again for the new front. Waking it on every
    // request would cost a context switch each.
    if (wake_sweeper) wake.notify_all();
    if (evicted != nullptr) DestroyHandle(evicted);
  }

  size_t IdleCount() {
    util::MutexLock lock(mu);
    return idle.size();
  }

 private:
  void Sweep() {
    util::MutexLock lock(mu);
    while (!stopping) {
      if (idle.empty()) {
        sweeper_unbounded = true;
        lock.Wait(wake);
        sweeper_unbounded = false;
        continue;
      }
      // `idle` is in the order handles were put back: the front expires first.
      const Clock::time_point expiry = idle.front()->idle_since + idle_timeout;
      if (Clock::now() < expiry) {
        lock.WaitUntil(wake, expiry);
        continue;
      }
      std::vector<EasyHandle*> expired;
      const Clock::time_point now = Clock::now();
      while (!idle.empty() && idle.front()->idle_since + idle_timeout <= now) {
        expired.push_back(idle.front());
        idle.pop_front();
      }
      lock.Unlock();
      for (EasyHandle* h : expired) DestroyHandle(h);
      lock.Lock();
    }
  }

  const size_t max_idle;
  const std::chrono::milliseconds idle_timeout;
  util::Mutex mu;
  std::condition_variable wake;
  std::deque<EasyHandle*> idle GUARDED_BY(mu);  // oldest first
  bool stopping GUARDED_BY(mu) = false;
  bool sweeper_unbounded GUARDED_BY(mu) = false;  // the sweeper waits with no deadline
  std::thread sweeper;
};

// What one Do() call carries from hop to hop.
struct CurlTransport::Exchange {
  const HttpRequest& request;
  std::string op;      // "Get", as error texts name the operation
  std::string method;  // of the current hop
  std::string url;     // of the current hop
  // The caller's headers on the first request, only a Referer on follow-ups.
  const HttpHeaders* headers;
  HttpHeaders follow_headers;
  std::string_view body;
  Clock::time_point deadline;
  int requests = 0;                         // sent so far
  std::shared_ptr<const UrlAim> aim;        // of `url`
  std::shared_ptr<const UrlAim> first_aim;  // of the caller's URL: only its origin gets credentials
  std::string username;                     // NUL-terminated copies for curl
  std::string password;
  HopState hop;

  explicit Exchange(const HttpRequest& r)
      : request(r),
        op(OpName(r.method)),
        method(r.method),
        url(r.url),
        headers(&r.headers),
        body(r.body) {}
};

CurlTransport::CurlTransport(CurlTransportOptions options)
    : options_(std::move(options)),
      id_(next_transport_id.fetch_add(1)),
      pool_(std::make_unique<Pool>(options_.max_idle_handles, options_.idle_timeout)) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransport::~CurlTransport() = default;

size_t CurlTransport::IdleConnections() const { return pool_->IdleCount(); }

util::Status CurlTransport::Do(const HttpRequest& request, HttpResponse* response) {
  Exchange ex(request);
  util::Status result = CheckRequest(ex);
  if (!result.ok()) return result;
  ex.deadline = Clock::now() + options_.attempt_timeout;
  result = AimHop(&ex);
  if (!result.ok()) return result;
  ex.first_aim = ex.aim;

  EasyHandle* handle = nullptr;
  result = AcquireHandle(ex, &handle);
  if (!result.ok()) return result;
  while (true) {
    result = PrepareHop(handle, &ex);
    if (!result.ok()) break;
    result = PerformHop(handle, &ex);
    if (!result.ok()) break;
    bool follow = false;
    result = NextHop(handle, &ex, response, &follow);
    if (!result.ok() || !follow) break;
    result = AimHop(&ex);
    if (!result.ok()) break;
  }
  ReleaseHandle(handle, ex);
  return result;
}

util::Status CurlTransport::CheckRequest(const Exchange& ex) const {
  const HttpRequest& request = ex.request;
  if (!IsToken(request.method)) {
    return util::Status::Error(fmt::format("invalid HTTP method \"{}\"", request.method));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) {
      return RequestError(ex.op, request.url,
                          fmt::format("invalid header field name \"{}\"", name));
    }
    if (HasLineBreakOrNul(value)) {
      return RequestError(ex.op, request.url,
                          fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return util::Status::OK();
}

util::Status CurlTransport::AimHop(Exchange* ex) const {
  // Only URLs that were aimed without error are remembered: a bad one fails anew,
  // with its message, every time.
  thread_local LastAim last;
  if (last.aim != nullptr && last.transport == id_ && last.url == ex->url) {
    ex->aim = last.aim;
    return util::Status::OK();
  }
  UrlHandle parsed;
  util::Status s = ParseUrl(ex->op, ex->url, &parsed);
  if (!s.ok()) return s;
  const std::string scheme = parsed.Get(CURLUPART_SCHEME);
  std::string proxy = options_.proxy.ProxyFor(scheme, parsed.Get(CURLUPART_HOST));
  if (!proxy.empty() && options_.proxy.refuse_proxy) {
    return RequestError(ex->op, ex->url,
                        "refusing to use the HTTP_PROXY value in a CGI environment "
                        "(REQUEST_METHOD is set)");
  }
  auto aim = std::make_shared<UrlAim>();
  aim->https = util::EqualsIgnoreAsciiCase(scheme, "https");
  aim->origin = OriginOf(parsed, proxy);
  aim->proxy = std::move(proxy);
  last.transport = id_;
  last.url = ex->url;
  last.aim = aim;
  ex->aim = std::move(aim);
  return util::Status::OK();
}

util::Status CurlTransport::AcquireHandle(const Exchange& ex, EasyHandle** out) const {
  if (EasyHandle* idle = pool_->Take(ex.aim->origin)) {
    *out = idle;
    return util::Status::OK();
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return RequestError(ex.op, ex.url, "cannot create an HTTP handle");
  auto* handle = new EasyHandle{};
  handle->curl = curl;
  // The settings that never change.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options_.connect_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  // One connection per handle: the pool's bound on handles bounds connections.
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(
      curl, CURLOPT_MAXAGE_CONN,
      std::max<long>(
          1, std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCloexec);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.default_user_agent.c_str());
  // TLS: the peer's certificate and host name are always verified.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.tls.tls12_or_later) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }
  if (!options_.tls.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.tls.ca_file.c_str());
  }
  if (!options_.tls.ca_dir.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, options_.tls.ca_dir.c_str());
  }
  *out = handle;
  return util::Status::OK();
}

void CurlTransport::ReleaseHandle(EasyHandle* handle, const Exchange& ex) const {
  // The handle's connection, if curl kept it, leads where the last hop went.
  handle->origin = ex.aim->origin;
  pool_->Put(handle);
}

util::Status CurlTransport::PrepareHop(EasyHandle* handle, Exchange* ex) const {
  CURL* curl = handle->curl;
  const bool has_body = ex->method != "GET" && ex->method != "HEAD";
  if (handle->header_list == nullptr || handle->list_has_body != has_body ||
      handle->list_headers != *ex->headers) {
    util::Status result;
    Slist list;
    for (const auto& [name, value] : *ex->headers) {
      result = AppendHeader(&list, value.empty() ? name + ";" : name + ": " + value);
      if (!result.ok()) return result;
    }
    // The transport's defaults travel in the list too: curl would otherwise format
    // them anew for every request (its printf costs more than the rest of the set-up).
    const bool own_user_agent = HasHeader(*ex->headers, "User-Agent");
    const bool own_accept_encoding = HasHeader(*ex->headers, "Accept-Encoding");
    if (!own_user_agent && !options_.default_user_agent.empty()) {
      result = AppendHeader(&list, "User-Agent: " + options_.default_user_agent);
    }
    if (result.ok() && !own_accept_encoding) {
      result = AppendHeader(&list, "Accept-Encoding: gzip");
    }
    // curl adds headers that a plain request of ours does not carry: remove them.
    if (result.ok() && !HasHeader(*ex->headers, "Accept")) {
      result = AppendHeader(&list, "Accept:");
    }
    if (result.ok() && !HasHeader(*ex->headers, "Expect")) {
      result = AppendHeader(&list, "Expect:");
    }
    if (result.ok() && has_body && !HasHeader(*ex->headers, "Content-Type")) {
      result = AppendHeader(&list, "Content-Type:");
    }
    if (!result.ok()) return result;
    // curl's pointer to the old list is replaced below, before anything is sent.
    handle->header_list = std::move(list);
    handle->list_headers = *ex->headers;
    handle->list_has_body = has_body;
    handle->list_accept_encoding = own_accept_encoding;
  }

  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(ex->deadline - Clock::now());
  if (remaining.count() <= 0)
    return RequestError(ex->op, ex->url, "time limit of the request reached");

  // Every per-request setting is set on every hop, so nothing of an earlier request
  // on this handle carries over.
  curl_easy_setopt(curl, CURLOPT_URL, ex->url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (ex->method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (ex->method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex->body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ex->body.empty() ? "" : ex->body.data());
    if (ex->method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, ex->method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle->header_list.get());
  // Set so that curl inflates the answer; the header itself is in the list.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, handle->list_accept_encoding ? nullptr : "gzip");
  curl_easy_setopt(curl, CURLOPT_PROXY, ex->aim->proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  if (const std::atomic<bool>* abandon = ex->request.abandon) {
    if (abandon->load()) return RequestError(ex->op, ex->url, kAbandoned);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abandon);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  }

  // Credentials go to the first hop's origin only, and only over TLS.
  const bool credentials = !ex->request.username.empty() || !ex->request.password.empty();
  if (credentials && ex->requests == 0 && !ex->aim->https) {
    return RequestError(ex->op, ex->url, "credentials are sent over https only");
  }
  if (credentials && ex->aim->origin == ex->first_aim->origin) {
    ex->username.assign(ex->request.username);
    ex->password.assign(ex->request.password);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, ex->username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, ex->password.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
  }

  HopState& hop = ex->hop;
  hop = HopState{};
  // Room for a usual answer's headers at once, rather than growing through 1, 2, 4.
  hop.headers.reserve(8);
  hop.body_use = ex->request.body_use;
  hop.max_kept = options_.max_kept_body_bytes;
  hop.prefix_bytes = ex->request.kept_prefix_bytes;
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  handle->error[0] = '\0';
  return util::Status::OK();
}

util::Status CurlTransport::PerformHop(EasyHandle* handle, Exchange* ex) const {
  CURL* curl = handle->curl;
  CURLcode rc = curl_easy_perform(curl);
  ++ex->requests;
  if (rc == CURLE_OK) return util::Status::OK();
  if (rc == CURLE_ABORTED_BY_CALLBACK) return RequestError(ex->op, ex->url, kAbandoned);
  if (ex->hop.too_big) {
    return RequestError(
        ex->op, ex->url,
        fmt::format("response body larger than {} bytes", options_.max_kept_body_bytes));
  }
  std::string reason = handle->error[0] ? handle->error : curl_easy_strerror(rc);
  // curl's text says that a connect failed but not always why: add the system's.
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0 &&
      (rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR)) {
    std::string why = util::ErrnoText(static_cast<int>(os_errno));
    if (reason.find(why) == std::string::npos) reason += ": " + why;
  }
  return RequestError(ex->op, ex->url, reason);
}

util::Status CurlTransport::NextHop(EasyHandle* handle, Exchange* ex, HttpResponse* response,
                                    bool* follow) const {
  *follow = false;
  long code = 0;
  curl_easy_getinfo(handle->curl, CURLINFO_RESPONSE_CODE, &code);
  HopState& hop = ex->hop;
  const bool is_get = ex->method == "GET" || ex->method == "HEAD";
  const auto& follows = is_get ? options_.redirects.get_follows : options_.redirects.post_follows;
  if (!Contains(follows, static_cast<int>(code))) {
    response->status_code = static_cast<int>(code);
    response->status_text = std::move(hop.status_text);
    response->headers = std::move(hop.headers);
    response->body = std::move(hop.body);
    response->body_bytes = hop.body_bytes;
    return util::Status::OK();
  }

  // A redirect to follow.
  std::string location;
  for (const auto& [n, v] : hop.headers) {
    if (util::EqualsIgnoreAsciiCase(n, "Location")) {
      location = v;
      break;
    }
  }
  if (location.empty()) {
    return RequestError(ex->op, ex->url, fmt::format("{} response missing Location header", code));
  }
  if (ex->requests >= options_.redirects.max_requests) {
    return RequestError(ex->op, ex->url,
                        fmt::format("stopped after {} redirects", options_.redirects.max_requests));
  }
  UrlHandle next;
  curl_url_set(next.h, CURLUPART_URL, ex->url.c_str(), 0);
  CURLUcode urc = curl_url_set(next.h, CURLUPART_URL, location.c_str(), 0);
  if (urc != CURLUE_OK) {
    return RequestError(ex->op, ex->url,
                        fmt::format("failed to parse Location header \"{}\": {}", location,
                                    curl_url_strerror(urc)));
  }

  // The Referer names the page that redirected, without credentials or fragment,
  // and is left out when leaving https for http.
  UrlHandle here;
  curl_url_set(here.h, CURLUPART_URL, ex->url.c_str(), 0);
  curl_url_set(here.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(here.h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(here.h, CURLUPART_FRAGMENT, nullptr, 0);
  std::string referer = here.Get(CURLUPART_URL);
  const bool downgrade = util::EqualsIgnoreAsciiCase(here.Get(CURLUPART_SCHEME), "https") &&
                         !util::EqualsIgnoreAsciiCase(next.Get(CURLUPART_SCHEME), "https");
  if (downgrade && options_.refuse_https_downgrade) {
    return RequestError(ex->op, ex->url,
                        fmt::format("refusing a redirect from https to {}",
                                    next.Get(CURLUPART_SCHEME) + "://" + next.Get(CURLUPART_HOST)));
  }
  ex->follow_headers.clear();
  if (!downgrade && !referer.empty())
    ex->follow_headers.emplace_back("Referer", std::move(referer));
  ex->headers = &ex->follow_headers;
  if (ex->method != "HEAD") ex->method = "GET";
  ex->body = std::string_view();
  ex->url = next.Get(CURLUPART_URL);
  *follow = true;
  return util::Status::OK();
}

}  // namespace taviro::platform
