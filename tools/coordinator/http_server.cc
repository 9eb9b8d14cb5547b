#include "tools/coordinator/http_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <exception>
#include <optional>

#include "tools/coordinator/metrics_page.h"
#include "tools/coordinator/process_figures.h"
#include "tools/coordinator/status_page.h"
#include "util/logging.h"

namespace taviro::coordinator_server {
namespace {

// Why the current request was refused or failed; set by a handler, read and cleared
// by the request logger, which runs on the same worker thread after the handler.
thread_local std::string t_request_error;
// The reason of the current request's refusal when its handler named one; set and read
// like t_request_error.
thread_local std::optional<CoordinatorMetrics::Refusal> t_request_refusal;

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

}  // namespace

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

constexpr size_t kWorkerThreads = 64;

HttpServer::HttpServer() {
  server_.set_payload_max_length(kMaxBodyBytes);
  server_.set_read_timeout(5, 0);
  server_.set_write_timeout(5, 0);
  server_.set_keep_alive_timeout(5);
  server_.set_keep_alive_max_count(1000);
  // An idle kept-alive connection holds a worker until its keep-alive time ends; with the
  // library's default of a few workers, one agent's posting threads alone could make
  // the next request wait for that time.
  server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // The library's default also sets SO_REUSEPORT, which lets a second Coordinator bind
  // the same address and silently take half of the requests; refuse that.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // The configuration path carries the subject's name, so it is matched by prefix before
  // the library's regular-expression routing, whose matching time and stack depth grow
  // with the length of the path.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    constexpr std::string_view kPrefix = "/configuration/";
    if ((req.method != "GET" && req.method != "HEAD") || req.path.rfind(kPrefix, 0) != 0) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    std::optional<std::string> roles;
    if (req.has_param("roles")) roles = req.get_param_value("roles");
    std::optional<std::string> since;
    if (req.has_header("If-Modified-Since")) since = req.get_header_value("If-Modified-Since");
    Send(service_->GetConfiguration(req.path.substr(kPrefix.size()), roles, since,
                                    model::Time::Now()),
         res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.Post("/checkresults", [this](const httplib::Request& req, httplib::Response& res) {
    Send(service_->PostResult(req.body, model::Time::Now()), res);
  });
  // The status page and its JSON view: two renderings of one snapshot.
  auto serve_status = [this](std::string (*render)(const StatusSnapshot&),
                             const char* content_type) {
    return [this, render, content_type](const httplib::Request&, httplib::Response& res) {
      StatusSnapshot snapshot;
      util::Status s = service_->Snapshot(model::Time::Now(), &snapshot);
      if (!s.ok()) {
        res.status = 500;
        t_request_error = s.message();
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(render(snapshot), content_type);
    };
  };
  server_.Get("/api/status", serve_status(&RenderStatusJson, "application/json"));
  server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    StatusSnapshot snapshot;
    util::Status s = service_->LatestSnapshot(model::Time::Now(), &snapshot);
    if (!s.ok()) {
      res.status = 500;
      t_request_error = s.message();
      return;
    }
    ProcessFigures process;
    const bool have_process = ReadProcessFigures(&process).ok();
    res.set_header("Cache-Control", "no-store");
    res.set_content(RenderMetrics(snapshot, service_->metrics(), have_process ? &process : nullptr),
                    ExpositionWriter::kContentType);
  });
  server_.Get("/", serve_status(&RenderStatusHtml, "text/html; charset=utf-8"));

  // Plain-text bodies for the library's own refusals (404, 413, a bad request line).
  server_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                    httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string text =
        res.status == 413 ? fmt::format("request body too large (at most {} bytes)", kMaxBodyBytes)
        : res.status == 500 ? std::string("internal error, see the Coordinator's log")
                            : std::string(DefaultReason(res.status));
    if (text.empty()) text = fmt::format("request refused ({})", res.status);
    res.set_content(text + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        try {
          if (error) std::rethrow_exception(error);
          t_request_error = "unknown exception";
        } catch (const std::exception& e) {
          t_request_error = std::string("exception: ") + e.what();
        } catch (...) {
          t_request_error = "unknown exception";
        }
        res.status = 500;
        res.set_content("internal error, see the Coordinator's log\n", "text/plain; charset=utf-8");
      });
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::string error = std::move(t_request_error);
    t_request_error.clear();
    std::optional<CoordinatorMetrics::Refusal> refusal = t_request_refusal;
    t_request_refusal.reset();
    if (res.status >= 400 && service_ != nullptr) {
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

void HttpServer::Send(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  t_request_error = reply.error;
  t_request_refusal = reply.refusal;
}

util::Status HttpServer::Bind(const ListenAddress& address, int* bound_port) {
  if (address.port == 0) {
    int port = server_.bind_to_any_port(address.host);
    if (port <= 0) {
      return util::Status::Error(fmt::format("cannot listen on {}", address.String()));
    }
    *bound_port = port;
  } else {
    if (!server_.bind_to_port(address.host, address.port)) {
      return util::Status::Error(fmt::format(
          "cannot listen on {} (in use, or not an address of this host)", address.String()));
    }
    *bound_port = address.port;
  }
  return util::Status::OK();
}

bool HttpServer::Serve(CoordinatorService* service) {
  service_ = service;
  return server_.listen_after_bind();
}

void HttpServer::Stop() { server_.stop(); }

}  // namespace taviro::coordinator_server
