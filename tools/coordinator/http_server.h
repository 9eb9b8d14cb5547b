#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tools/coordinator/command_line.h"
#include "tools/coordinator/connection.h"
#include "tools/coordinator/connection_limiter.h"
#include "tools/coordinator/service.h"
#include "tools/coordinator/tls_channel.h"
#include "util/status.h"

namespace taviro::coordinator_server {

inline constexpr size_t kMaxBodyBytes = 64 * 1024;

// Text from a request for a log line, cut at 200 bytes, so that it cannot forge lines:
// control characters are shown as \xNN; with `target` also bytes outside printable
// ASCII, '"' and '\\' (the target stands in quotes).
std::string LogSafe(std::string_view text, bool target);

// What the server lets clients take.
struct ServerLimits {
  ConnectionLimits connection;
  // Open connections at once, in total and from one client address; more are answered
  // 503 and closed at once.
  size_t max_connections = 1024;
  size_t max_connections_per_address = 256;
  // Requests served on one kept-alive connection before it is closed.
  size_t max_requests_per_connection = 1000;
};

// The HTTP side of the Coordinator: routes the three exchanges, "/" and "/api/status"
// to a CoordinatorService and logs one line per request. Requests carry the credentials
// that the service's configuration asks for (401 without a valid one, 403 for another
// subject's configuration or results).
//
// It accepts connections itself and serves each on a thread of its own with the HTTP
// library's request handling, so that it can bound what the library does not: a whole
// request (headers and body) must arrive within a deadline however slowly its bytes
// come; a body is counted as it is read, after chunked framing and gzip or deflate
// decoding, and refused with 413 past kMaxBodyBytes; connections are capped in total and
// per client address. A stop closes idle connections and requests still being read at
// once, and lets requests already being handled finish and be answered.
class HttpServer {
 public:
  explicit HttpServer(const ServerLimits& limits = ServerLimits());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; with port 0 a free port is chosen. Sets the port bound.
  util::Status Bind(const ListenAddress& address, int* bound_port);
  // Serves HTTPS with `tls` instead of plain HTTP. REQUIRES: called before Serve.
  void UseTls(std::unique_ptr<TlsServerContext> tls) { tls_ = std::move(tls); }
  // Serves with `service` (which must outlive the call) until Stop(), then waits until
  // every connection has ended. Returns false when serving failed. REQUIRES: Bind
  // succeeded.
  bool Serve(CoordinatorService* service);
  // Makes Serve return: at once for idle and incomplete requests, after their answer for
  // requests being handled. Safe from any thread at any time, also before Serve.
  void Stop();
  bool IsRunning() const { return running_.load(); }

 private:
  class Router;
  class ThrottledLog;

  void ServeConnection(int fd, const std::string& ip, int port);
  void RefuseConnection(int fd, ConnectionLimiter::Verdict verdict, const std::string& ip);

  const ServerLimits limits_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<TlsServerContext> tls_;
  std::unique_ptr<ThrottledLog> refusals_;  // connections refused or failing their handshake
  ConnectionLimiter limiter_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable from the stop on
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
};

}  // namespace taviro::coordinator_server
