#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace taviro::platform {

struct EasyHandle;

// One request header or response header: name and value.
using HttpHeader = std::pair<std::string, std::string>;
using HttpHeaders = std::vector<HttpHeader>;

// What happens to the body of the final answer. Bodies are always read to their end,
// so the connection can be used again; this only says whether the bytes are kept.
enum class BodyUse {
  kKeep,     // kept in HttpResponse::body
  kDiscard,  // counted only: a huge body costs no memory
  // Only when the final status is 400 or above, and then only the first
  // `HttpRequest::kept_prefix_bytes`: an error answer explains itself in its first
  // words, and a peer must not make us hold megabytes to learn that.
  kPrefixOnError,
  // Kept only when the final status is below 400: an error answer's body is not read
  // by the caller, so it costs no memory.
  kKeepUnlessError,
};

// One request. The views must stay valid until Do() returns.
struct HttpRequest {
  std::string_view method = "GET";
  std::string_view url;
  // Sent in this order. A name given twice is sent twice; callers that want one
  // value per name settle that themselves. The transport adds Host, its default
  // User-Agent (unless one is given here) and "Accept-Encoding: gzip" (unless one is
  // given here, in which case the answer is not inflated either).
  HttpHeaders headers;
  std::string_view body;  // sent with its length for any method but GET and HEAD
  BodyUse body_use = BodyUse::kKeep;
  size_t kept_prefix_bytes = 1024;  // for BodyUse::kPrefixOnError
  // HTTP Basic credentials, sent only over https and only to the origin of `url`
  // (never to a redirect's other host). Given with an http:// URL, the request
  // fails before anything is sent.
  std::string_view username;
  std::string_view password;
  // When given and set (from any thread), the request is given up within about a
  // second, whatever stage it is in, and Do() returns an error that says so. Must
  // outlive Do().
  const std::atomic<bool>* abandon = nullptr;
};

struct HttpResponse {
  int status_code = 0;
  std::string status_text;  // code and reason phrase as sent: "500 Internal Server Error"
  HttpHeaders headers;      // of the final answer, in arrival order
  std::string body;         // inflated when gzip was asked for by the transport
  uint64_t body_bytes = 0;  // length of the (inflated) body, kept or not

  // True when more was read than `body` holds (BodyUse other than kKeep).
  bool body_cut() const { return body_bytes > body.size(); }

  // The first value of the header, names compared without regard to case; empty
  // when absent.
  std::string Header(std::string_view name) const;
};

// An HTTP/1.1 client. Implementations are safe to share between threads.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Carries out the request, following redirects by the transport's policy, and
  // fills `response` with the final answer. An answer of any status code is a
  // success here; an error (no answer, bad URL, time limit, redirect limit) has a
  // message naming the operation, the URL and the reason, e.g.
  // `Get "http://127.0.0.1:1/x": Failed to connect to 127.0.0.1 port 1: ...`.
  virtual util::Status Do(const HttpRequest& request, HttpResponse* response) = 0;
};

// Which redirect answers are followed. A followed redirect sends the next request to
// the Location (resolved against the current URL) as a GET without body, carrying
// only a Referer besides the transport's defaults.
struct RedirectPolicy {
  std::vector<int> get_follows;   // codes followed when the request is a GET or HEAD
  std::vector<int> post_follows;  // codes followed for other methods
  int max_requests = 10;          // requests in a row; the next redirect fails

  // GET follows 301, 302, 303 and 307; POST follows 302 and 303; 10 requests.
  static RedirectPolicy Standard();
};

// Where requests go through a proxy. Built once; read only afterwards.
struct ProxySettings {
  std::string http_proxy;   // for http:// URLs; empty: direct
  std::string https_proxy;  // for https:// URLs; empty: direct
  std::string no_proxy;     // comma-separated hosts or domains reached directly; "*": all
  // Set when REQUEST_METHOD is in the environment (a CGI program): the proxy
  // variables may then come from a request header, so using a proxy fails instead.
  bool refuse_proxy = false;

  // HTTP_PROXY else http_proxy for every URL; NO_PROXY else no_proxy.
  static ProxySettings CoordinatorFromEnvironment();
  // HTTP_PROXY/http_proxy for http, HTTPS_PROXY/https_proxy for https,
  // NO_PROXY/no_proxy; upper case first.
  static ProxySettings CheckFromEnvironment();

  // The proxy for a URL of that scheme and host, or empty for a direct connection.
  // localhost and loopback addresses are always direct.
  std::string ProxyFor(std::string_view scheme, std::string_view host) const;
};

// How https:// URLs are verified. Verification of the peer's certificate and host
// name is always on; these only name the roots and the oldest protocol version.
struct TlsSettings {
  bool tls12_or_later = false;  // refuse TLS 1.0 and 1.1
  std::string ca_file;          // a bundle of trusted roots; empty: the system's
  std::string ca_dir;           // a hashed directory of trusted roots; empty: none

  // TLS 1.2 or later, with the roots that OpenSSL's own SSL_CERT_FILE and
  // SSL_CERT_DIR name when they are set (libcurl does not read them).
  static TlsSettings CoordinatorFromEnvironment();
};

struct CurlTransportOptions {
  RedirectPolicy redirects = RedirectPolicy::Standard();
  ProxySettings proxy;
  // The whole of one Do() call, redirects included; running out is an error.
  std::chrono::milliseconds attempt_timeout{60000};
  std::chrono::seconds connect_timeout{30};
  // Kept connections: at most this many idle ones in all, each closed after
  // `idle_timeout` without use (whether or not other requests come meanwhile).
  size_t max_idle_handles = 100;
  std::chrono::milliseconds idle_timeout{90000};
  // A kept body larger than this fails the request rather than the process.
  size_t max_kept_body_bytes = size_t{64} << 20;
  std::string default_user_agent = "Taviro-http-client/1.1";
  TlsSettings tls;
  // A redirect from https:// to http:// fails the request instead of being followed.
  bool refuse_https_downgrade = false;
};

// The libcurl implementation: the only user of libcurl in the agent. Keeps a pool of
// easy handles that every thread takes from and returns to; each handle keeps at most
// one open connection, and a request takes an idle handle whose connection leads to
// its origin (scheme, host, port and proxy). At most `max_idle_handles` are kept idle
// (the one idle longest is closed first), and a sweeper thread closes those idle for
// `idle_timeout`. HTTP/1.1, TCP keep-alive probes every 30 s, http and https only,
// server certificates verified against the system's roots.
class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  util::Status Do(const HttpRequest& request, HttpResponse* response) override;

  // Idle handles kept, each with at most one open connection.
  size_t IdleConnections() const;

 private:
  struct Pool;
  struct Exchange;

  // The steps of Do(): each hop is aimed (URL parsed, proxy and origin chosen),
  // prepared on the handle, performed, and its answer either ends the exchange or
  // names the next hop.
  util::Status CheckRequest(const Exchange& ex) const;
  util::Status AimHop(Exchange* ex) const;
  util::Status AcquireHandle(const Exchange& ex, EasyHandle** out) const;
  void ReleaseHandle(EasyHandle* handle, const Exchange& ex) const;
  util::Status PrepareHop(EasyHandle* handle, Exchange* ex) const;
  util::Status PerformHop(EasyHandle* handle, Exchange* ex) const;
  util::Status NextHop(EasyHandle* handle, Exchange* ex, HttpResponse* response,
                       bool* follow) const;

  CurlTransportOptions options_;
  const uint64_t id_;  // unique in the process, for what threads remember per transport
  std::unique_ptr<Pool> pool_;
};

// "if-modified-since" -> "If-Modified-Since". A name holding a character that may
// not appear in a header name is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// Checks the URL text as the transport does before sending: a scheme of http or
// https, percent signs followed by two hexadecimal digits outside the query, and a
// form the URL parser accepts. `op` names the operation in the message ("Get").
util::Status ValidateUrl(std::string_view op, std::string_view url);

}  // namespace taviro::platform
