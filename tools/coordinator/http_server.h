#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "tools/coordinator/command_line.h"
#include "tools/coordinator/service.h"
#include "util/status.h"

namespace taviro::coordinator_server {

inline constexpr size_t kMaxBodyBytes = 64 * 1024;

// Text from a request for a log line, cut at 200 bytes, so that it cannot forge lines:
// control characters are shown as \xNN; with `target` also bytes outside printable
// ASCII, '"' and '\\' (the target stands in quotes).
std::string LogSafe(std::string_view text, bool target);

// The HTTP side of the Coordinator: routes the three exchanges, "/" and "/api/status"
// to a CoordinatorService, bounds bodies (413 above kMaxBodyBytes) and slow clients
// (5 s read and write limits), and logs one line per request. Requests are served on
// the library's worker threads.
class HttpServer {
 public:
  HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; with port 0 a free port is chosen. Sets the port bound.
  util::Status Bind(const ListenAddress& address, int* bound_port);
  // Serves with `service` (which must outlive the call) until Stop(). Returns false when
  // serving failed. REQUIRES: Bind succeeded.
  bool Serve(CoordinatorService* service);
  // Makes Serve return once in-flight requests are done. Safe from any thread; has no
  // effect before Serve has started listening (callers repeat it until Serve returns).
  void Stop();
  bool IsRunning() const { return server_.is_running(); }

 private:
  void Send(const Reply& reply, httplib::Response& res);

  httplib::Server server_;
  CoordinatorService* service_ = nullptr;  // set by Serve before the first request
};

}  // namespace taviro::coordinator_server
