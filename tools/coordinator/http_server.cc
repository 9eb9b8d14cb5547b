#include "tools/coordinator/http_server.h"

#include <errno.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "tools/coordinator/metrics_page.h"
#include "tools/coordinator/process_figures.h"
#include "tools/coordinator/status_page.h"
#include "util/errno_text.h"
#include "util/logging.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::coordinator_server {
namespace {

using Clock = std::chrono::steady_clock;

// The request being served on this thread: set by the connection loop around one
// request, read by the handlers and the request logger, which all run on that thread.
struct RequestState {
  Connection* connection = nullptr;
  // The credentials in force when the request was admitted; keeps its credential alive.
  std::shared_ptr<const AccessControl> access;
  // Why the request was refused or failed, for its log line.
  std::string error;
  // The reason of the refusal for the metrics, when its handler named one.
  std::optional<CoordinatorMetrics::Refusal> refusal;
  bool has_body = false;
  bool body_read = false;
  // End the connection after the answer (the body was not read to its end, or the
  // stream can no longer be trusted).
  bool close = false;
};
thread_local RequestState* t_request = nullptr;

const char* DefaultReason(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 404:
      return "no such page";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    default:
      return "";
  }
}

std::string TooLargeText() {
  return fmt::format("request body too large (at most {} bytes)", kMaxBodyBytes);
}

std::string TooSlowText(const ConnectionLimits& limits) {
  return fmt::format("request not complete within {} s",
                     std::chrono::ceil<std::chrono::seconds>(limits.request_time).count());
}

bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

void Refuse(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
  if (t_request != nullptr) t_request->error = std::move(text);
}

// Marks the connection to be closed after this answer, and says so to the client.
void CloseAfter(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (t_request != nullptr) t_request->close = true;
}

std::string NumericAddress(const sockaddr* addr, socklen_t len, int* port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(addr, len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    *port = -1;
    return "?";
  }
  *port = std::atoi(serv);
  return host;
}

}  // namespace

// At most one log line per second for floods of refused connections, with the count of
// the refusals it stands for. Thread-safe.
class HttpServer::ThrottledLog {
 public:
  void Note(const std::string& line) {
    util::MutexLock lock(mu_);
    ++pending_;
    Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    if (pending_ > 1) {
      util::Logf("{} (and {} more like it held back)", line, pending_ - 1);
    } else {
      util::Log(line);
    }
    pending_ = 0;
    last_ = now;
  }

 private:
  util::Mutex mu_;
  Clock::time_point last_ GUARDED_BY(mu_){};
  size_t pending_ GUARDED_BY(mu_) = 0;
};

std::string LogSafe(std::string_view text, bool target) {
  constexpr size_t kMax = 200;
  std::string out;
  for (unsigned char c : text.substr(0, kMax)) {
    bool plain = target ? c >= 0x20 && c < 0x7F && c != '"' && c != '\\' : c >= 0x20 && c != 0x7F;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > kMax) out += "...";
  return out;
}

// The HTTP library's routing and request handling, driven one request at a time by the
// connection loop over a Connection.
class HttpServer::Router : public httplib::Server {
 public:
  explicit Router(const ServerLimits& limits);

  // Reads one request from `stream`, handles it and writes the answer. `last` asks the
  // client to close after it. False when no request could be read or the answer could
  // not be written; `*closed` is set when the client asked to close.
  bool Handle(httplib::Stream& stream, bool last, bool* closed) {
    bool connection_closed = false;
    bool ok = process_request(stream, last, connection_closed, [](httplib::Request& req) {
      if (t_request != nullptr) t_request->has_body = HasBody(req);
    });
    *closed = connection_closed;
    return ok;
  }

  void set_service(CoordinatorService* service) { service_ = service; }
  // Counts a refusal made outside the library's handling (a connection over a cap, a
  // request line that never arrived whole).
  void CountRefusal(int status) {
    if (service_ != nullptr) {
      service_->metrics().RequestRefused(CoordinatorMetrics::RefusalForStatus(status));
    }
  }

 private:
  // True when the request may go on: no credential is required of `side`, or it carries
  // a valid one (then `*who` is set). Otherwise answers 401.
  bool Admit(AccessControl::Side side, const httplib::Request& req, httplib::Response& res,
             const Credential** who);
  void Send(const Reply& reply, httplib::Response& res);
  // A status view for admitted viewers: `take(now, &snapshot)` gathers what it shows and
  // `render(snapshot)` makes the body; a snapshot that cannot be taken is answered 500.
  template <typename Take, typename Render>
  void ServeView(const httplib::Request& req, httplib::Response& res, Take take, Render render,
                 const char* content_type);
  void PostResult(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);

  const ServerLimits limits_;
  CoordinatorService* service_ = nullptr;  // set before the first request
};

bool HttpServer::Router::Admit(AccessControl::Side side, const httplib::Request& req,
                               httplib::Response& res, const Credential** who) {
  *who = nullptr;
  std::shared_ptr<const AccessControl> access = service_->Access();
  if (!access->Required(side)) return true;
  std::optional<std::string> authorization;
  if (req.has_header("Authorization")) authorization = req.get_header_value("Authorization");
  std::string why;
  *who = access->Check(side, authorization, &why);
  if (t_request != nullptr) t_request->access = std::move(access);
  if (*who != nullptr) return true;
  Refuse(res, 401,
         side == AccessControl::Side::kAgent ? "an agent credential is needed"
                                             : "a viewer credential is needed");
  if (t_request != nullptr) t_request->error = "credential refused: " + why;
  res.set_header("WWW-Authenticate", R"(Basic realm="taviro-coordinator", charset="UTF-8")");
  return false;
}

template <typename Take, typename Render>
void HttpServer::Router::ServeView(const httplib::Request& req, httplib::Response& res, Take take,
                                   Render render, const char* content_type) {
  const Credential* who = nullptr;
  if (!Admit(AccessControl::Side::kViewer, req, res, &who)) return;
  StatusSnapshot snapshot;
  util::Status s = take(model::Time::Now(), &snapshot);
  if (!s.ok()) {
    res.status = 500;
    if (t_request != nullptr) t_request->error = s.message();
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(render(snapshot), content_type);
}

HttpServer::Router::Router(const ServerLimits& limits) : limits_(limits) {
  set_payload_max_length(kMaxBodyBytes);
  // Only named in the Keep-Alive header of answers; the connection loop enforces them.
  set_keep_alive_timeout(
      std::chrono::ceil<std::chrono::seconds>(limits.connection.idle_time).count());
  set_keep_alive_max_count(limits.max_requests_per_connection);

  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    bool reads = req.method == "GET" || req.method == "HEAD";
    // Only POST /checkresults reads a body, and it counts what it reads. Any other
    // request is answered before the library would read its body without a bound.
    if (!reads) {
      if (req.method == "POST" && req.path == "/checkresults") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    // The configuration path carries the subject's name, so it is matched by prefix
    // before the library's regular-expression routing, whose matching time and stack
    // depth grow with the length of the path.
    constexpr std::string_view kPrefix = "/configuration/";
    if (req.path.rfind(kPrefix, 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    const Credential* who = nullptr;
    if (!Admit(AccessControl::Side::kAgent, req, res, &who)) {
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string name = req.path.substr(kPrefix.size());
    if (who != nullptr && who->subject.has_value() && *who->subject != name) {
      Refuse(res, 403,
             fmt::format("this credential fetches the configuration of subject \"{}\" only",
                         *who->subject));
      return httplib::Server::HandlerResponse::Handled;
    }
    std::optional<std::string> roles;
    if (req.has_param("roles")) roles = req.get_param_value("roles");
    std::optional<std::string> since;
    if (req.has_header("If-Modified-Since")) since = req.get_header_value("If-Modified-Since");
    Send(service_->GetConfiguration(name, roles, since, model::Time::Now()), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  Post("/checkresults",
       [this](const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader) { PostResult(req, res, reader); });
  // The JSON view of the status: every subject.
  Get("/api/status", [this](const httplib::Request& req, httplib::Response& res) {
    ServeView(
        req, res,
        [this](const model::Time& now, StatusSnapshot* out) {
          return service_->Snapshot(now, out);
        },
        &RenderStatusJson, "application/json");
  });
  Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
    ServeView(
        req, res,
        [this](const model::Time& now, StatusSnapshot* out) {
          return service_->LatestSnapshot(now, out);
        },
        [this](const StatusSnapshot& snapshot) {
          ProcessFigures process;
          const bool have_process = ReadProcessFigures(&process).ok();
          return RenderMetrics(snapshot, service_->metrics(), have_process ? &process : nullptr);
        },
        ExpositionWriter::kContentType);
  });
  // The page shows the summary and one page of subjects, so its work does not grow with
  // the fleet beyond the latest result of each check. "?page=N"; anything else is page 1.
  Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    int page = 1;
    const std::string text = req.get_param_value("page");
    if (!text.empty() && text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      page = std::stoi(text);
    }
    ServeView(
        req, res,
        [this, page](const model::Time& now, StatusSnapshot* out) {
          return service_->PageSnapshot(now, page, CoordinatorService::kStatusPageSize, out);
        },
        &RenderStatusHtml, "text/html; charset=utf-8");
  });

  // Plain-text bodies for the library's own refusals (404, 413, a bad request line). A
  // request that could not be read whole is refused for the real reason (too slow, too
  // large, or the server stopping) rather than as malformed.
  set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
        Connection::Fault fault =
            t_request != nullptr ? t_request->connection->fault() : Connection::Fault::kNone;
        if (fault != Connection::Fault::kNone) {
          CloseAfter(res);
          if (res.status == 400 || res.status == 413) {
            switch (fault) {
              case Connection::Fault::kDeadline:
                Refuse(res, 408, TooSlowText(limits_.connection));
                return httplib::Server::HandlerResponse::Handled;
              case Connection::Fault::kTooLarge:
                Refuse(res, 413, TooLargeText());
                return httplib::Server::HandlerResponse::Handled;
              case Connection::Fault::kStopped:
                Refuse(res, 503, "the Coordinator is stopping");
                return httplib::Server::HandlerResponse::Handled;
              default:
                break;
            }
          }
        }
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text = res.status == 413 ? TooLargeText()
                           : res.status == 500
                               ? std::string("internal error, see the Coordinator's log")
                               : std::string(DefaultReason(res.status));
        if (text.empty()) text = fmt::format("request refused ({})", res.status);
        res.set_content(text + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string why = "unknown exception";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          why = std::string("exception: ") + e.what();
        } catch (...) {
        }
        if (t_request != nullptr) t_request->error = why;
        res.status = 500;
        res.set_content("internal error, see the Coordinator's log\n", "text/plain; charset=utf-8");
      });
  set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::string error = t_request != nullptr ? t_request->error : std::string();
    if (res.status >= 400 && service_ != nullptr) {
      std::optional<CoordinatorMetrics::Refusal> refusal;
      if (t_request != nullptr) refusal = t_request->refusal;
      service_->metrics().RequestRefused(
          refusal.value_or(CoordinatorMetrics::RefusalForStatus(res.status)));
    }
    std::string target = req.target.empty() ? req.path : req.target;
    std::string line =
        fmt::format("{} \"{} {}\" {} {}", LogSafe(req.remote_addr, true), LogSafe(req.method, true),
                    LogSafe(target, true), res.status, res.body.size());
    if (res.status >= 500) {
      util::Log(line);
      util::Logf("Error: {} {}: {}", LogSafe(req.method, true), LogSafe(target, true),
                 LogSafe(error, false));
      return;
    }
    if (res.status >= 400) {
      if (error.empty()) error = DefaultReason(res.status);
      if (!error.empty()) line += fmt::format(" ({})", LogSafe(error, false));
    }
    util::Log(line);
  });
}

void HttpServer::Router::Send(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  if (t_request != nullptr) {
    t_request->error = reply.error;
    t_request->refusal = reply.refusal;
  }
}

void HttpServer::Router::PostResult(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
  const Credential* who = nullptr;
  if (!Admit(AccessControl::Side::kAgent, req, res, &who)) {
    CloseAfter(res);
    return;
  }
  // The declared length is refused before anything is read.
  if (req.has_header("Content-Length") &&
      req.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes) {
    Refuse(res, 413, TooLargeText());
    CloseAfter(res);
    return;
  }
  // The library decodes these and passes any other coding on as it is, which would
  // store bytes that are not what the client meant.
  if (req.has_header("Content-Encoding")) {
    std::string coding = req.get_header_value("Content-Encoding");
    if (coding != "gzip" && coding != "deflate" && coding != "br" && coding != "identity") {
      Refuse(res, 415, "unsupported content encoding (gzip, deflate or br)");
      CloseAfter(res);
      return;
    }
  }
  // The library would hand a form to a multipart reader that this route does not have.
  if (req.is_multipart_form_data()) {
    Refuse(res, 415, "a CheckResult is sent as JSON, not as a form");
    CloseAfter(res);
    return;
  }
  // The body as it comes out of the library: unchunked and decoded. Counting here
  // bounds what a chunked body or a small compressed one can make the server hold.
  std::string body;
  bool too_large = false;
  bool read = reader([&](const char* data, size_t size) {
    if (size > kMaxBodyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  Connection::Fault fault =
      t_request != nullptr ? t_request->connection->fault() : Connection::Fault::kNone;
  if (too_large || fault == Connection::Fault::kTooLarge) {
    Refuse(res, 413, TooLargeText());
  } else if (fault == Connection::Fault::kDeadline) {
    Refuse(res, 408, TooSlowText(limits_.connection));
  } else if (fault == Connection::Fault::kStopped) {
    Refuse(res, 503, "the Coordinator is stopping");
  } else if (!read) {
    // The library has set the status: 400 for broken framing, 415 for an unknown
    // content encoding.
    if (res.status < 400) res.status = 400;
    Refuse(
        res, res.status,
        res.status == 415 ? "unsupported content encoding" : "the request body could not be read");
  } else {
    if (t_request != nullptr) t_request->body_read = true;
    Send(service_->PostResult(body, model::Time::Now(),
                              who != nullptr ? who->subject : std::nullopt),
         res);
    return;
  }
  CloseAfter(res);
}

HttpServer::HttpServer(const ServerLimits& limits)
    : limits_(limits),
      router_(std::make_unique<Router>(limits)),
      refusals_(std::make_unique<ThrottledLog>()),
      limiter_(limits.max_connections, limits.max_connections_per_address) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

util::Status HttpServer::Bind(const ListenAddress& address, int* bound_port) {
  if (stop_fd_ < 0) {
    return util::Status::Error(
        fmt::format("cannot make an event descriptor: {}", util::ErrnoText(errno)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return util::Status::Error(
        fmt::format("cannot listen on {} (not an address of this host)", address.String()));
  }
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second Coordinator bind the same
    // address and silently take half of the requests.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    return util::Status::Error(fmt::format(
        "cannot listen on {} (in use, or not an address of this host)", address.String()));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  NumericAddress(reinterpret_cast<sockaddr*>(&bound), len, bound_port);
  listen_fd_ = fd;
  return util::Status::OK();
}

void HttpServer::Stop() {
  stopping_.store(true);
  uint64_t one = 1;
  // Never read back: the descriptor stays readable, and every waiting connection sees it.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof(one));
}

bool HttpServer::Serve(CoordinatorService* service) {
  router_->set_service(service);
  running_.store(true);
  bool ok = true;
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      util::Logf("Cannot wait for connections: {}", util::ErrnoText(errno));
      ok = false;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      // Out of descriptors or memory: the waiting connection stays queued; try again
      // after a pause rather than spinning.
      refusals_->Note(fmt::format("Cannot accept a connection: {}", util::ErrnoText(errno)));
      pollfd stop = {stop_fd_, POLLIN, 0};
      ::poll(&stop, 1, 100);
      continue;
    }
    // Answers go out in more than one write (head, then body): without this the body
    // waits for the client's delayed acknowledgement of the head, some 40 ms a request.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    int port = -1;
    std::string ip = NumericAddress(reinterpret_cast<sockaddr*>(&peer), len, &port);
    ConnectionLimiter::Verdict verdict = limiter_.Acquire(ip);
    if (verdict != ConnectionLimiter::Verdict::kAccepted) {
      RefuseConnection(fd, verdict, ip);
      router_->CountRefusal(503);
      refusals_->Note(fmt::format("{} connection refused: {}", LogSafe(ip, true),
                                  verdict == ConnectionLimiter::Verdict::kTooManyInTotal
                                      ? fmt::format("{} connections open", limits_.max_connections)
                                      : fmt::format("{} connections open from this address",
                                                    limits_.max_connections_per_address)));
      continue;
    }
    try {
      std::thread([this, fd, ip, port] {
        ServeConnection(fd, ip, port);
        limiter_.Release(ip);  // the last touch of this server by the thread
      }).detach();
    } catch (const std::system_error& e) {
      limiter_.Release(ip);
      RefuseConnection(fd, ConnectionLimiter::Verdict::kTooManyInTotal, ip);
      refusals_->Note(fmt::format("{} connection refused: cannot start a thread: {}",
                                  LogSafe(ip, true), e.what()));
    }
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  // Idle connections and requests being read end at once; a request being handled ends
  // once its answer is written, within the answer time.
  while (!limiter_.WaitForNone(std::chrono::seconds(5))) {
    util::Logf("Waiting for {} requests being handled", limiter_.open());
  }
  running_.store(false);
  return ok;
}

void HttpServer::RefuseConnection(int fd, ConnectionLimiter::Verdict verdict,
                                  const std::string& ip) {
  (void)ip;
  std::string text = verdict == ConnectionLimiter::Verdict::kTooManyInTotal
                         ? "too many connections\n"
                         : "too many connections from this address\n";
  std::string answer = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nRetry-After: 1\r\nConnection: close\r\n\r\n{}",
      text.size(), text);
  // A fresh socket's send buffer takes this whole; a client that cannot take it loses it.
  [[maybe_unused]] ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(fd);
}

void HttpServer::ServeConnection(int fd, const std::string& ip, int port) {
  std::unique_ptr<Channel> channel = tls_ ? tls_->NewChannel(fd) : MakePlainChannel(fd);
  if (channel == nullptr) {
    ::close(fd);
    refusals_->Note(fmt::format("{} connection refused: cannot set up TLS", LogSafe(ip, true)));
    return;
  }
  Connection connection(fd, std::move(channel), ip, port, stop_fd_, limits_.connection);
  std::string why;
  if (!connection.Open(&why)) {
    if (connection.fault() != Connection::Fault::kStopped) {
      refusals_->Note(
          fmt::format("{} TLS handshake failed: {}", LogSafe(ip, true), LogSafe(why, false)));
    }
    return;
  }
  for (size_t served = 0;; ++served) {
    if (!connection.AwaitRequest()) return;
    connection.BeginRequest();
    RequestState state;
    state.connection = &connection;
    t_request = &state;
    bool last = stopping_.load() || served + 1 >= limits_.max_requests_per_connection;
    bool closed = false;
    bool ok = router_->Handle(connection, last, &closed);
    t_request = nullptr;
    Connection::Fault fault = connection.fault();
    if (!connection.answered() && connection.request_bytes() > 0 &&
        (fault == Connection::Fault::kDeadline || fault == Connection::Fault::kTooLarge)) {
      // The request line itself did not arrive whole: the library wrote nothing.
      std::string text = fault == Connection::Fault::kDeadline ? TooSlowText(limits_.connection)
                                                               : std::string("request too large");
      int status = fault == Connection::Fault::kDeadline ? 408 : 413;
      std::string answer = fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}\n",
          status, status == 408 ? "Request Timeout" : "Payload Too Large", text.size() + 1, text);
      connection.write(answer.data(), answer.size());
      util::Logf("{} \"- -\" {} {} ({})", LogSafe(ip, true), status, text.size() + 1, text);
      router_->CountRefusal(status);
    }
    bool unread = state.close || (state.has_body && !state.body_read) ||
                  fault == Connection::Fault::kTooLarge || fault == Connection::Fault::kDeadline;
    if (unread && connection.answered()) connection.Linger();
    if (!ok || closed || last || fault != Connection::Fault::kNone || unread) return;
  }
}

}  // namespace taviro::coordinator_server
