// taviro-coordinator: the reference Coordinator. Hands out each subject's AgentConfig from
// one JSON file, stores the posted results in SQLite or PostgreSQL and shows them on a
// status page.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/coordinator/access.h"
#include "tools/coordinator/command_line.h"
#include "tools/coordinator/config_file.h"
#include "tools/coordinator/config_reload.h"
#include "tools/coordinator/http_server.h"
#include "tools/coordinator/postgres_store.h"
#include "tools/coordinator/retention.h"
#include "tools/coordinator/service.h"
#include "tools/coordinator/store.h"
#include "tools/coordinator/timed_store.h"
#include "tools/coordinator/tls_channel.h"
#include "util/logging.h"

#if defined(__SANITIZE_THREAD__)
// The HTTP server library comes from the system, built without ThreadSanitizer: the
// sanitizer cannot see its synchronisation and reports races inside it that are not
// there. Our own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace cs = taviro::coordinator_server;
using taviro::util::Log;
using taviro::util::Logf;

namespace {

// The address handed to agents when the file lists no Coordinators: our own, with a
// loopback address in place of "any address", and the scheme when serving HTTPS (an
// agent that came over HTTPS talks to no Coordinator over plain HTTP).
std::string OwnAddress(const cs::ListenAddress& listen, int port, bool https) {
  cs::ListenAddress own{listen.host, port};
  if (own.host == "0.0.0.0") own.host = "127.0.0.1";
  if (own.host == "::") own.host = "::1";
  return (https ? "https://" : "") + own.String();
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Each connection holds a descriptor: take what the hard limit allows rather than the
// usual soft 1024, so that the connection caps, not the descriptors, bound the server.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// --new-token: the token goes to standard output once; only its hash is meant to be kept.
int PrintNewToken(const cs::Options& options) {
  std::string token = cs::NewToken();
  cs::Credential credential;
  credential.user = options.new_token_user;
  credential.token_sha256 = cs::Sha256(token);
  if (!options.token_subject.empty()) credential.subject = options.token_subject;
  std::printf(
      "Token for user %s (shown only now; the Coordinator keeps its SHA-256):\n  %s\n"
      "Add this entry to the list \"access\": {\"%s\": [...]} of the configuration file:\n"
      "  %s\n",
      options.new_token_user.c_str(), token.c_str(), options.token_viewer ? "viewers" : "agents",
      cs::FormatCredentialEntry(credential, !options.token_viewer).c_str());
  if (options.token_viewer) {
    std::puts("Open the status page with that user name and the token as password.");
  } else {
    std::puts("The agent reaches the Coordinator at https://USER:TOKEN@HOST:PORT");
  }
  return 0;
}

int Run(const cs::Options& options, const sigset_t& stop_signals) {
  RaiseDescriptorLimit();
  cs::CoordinatorConfig config;
  taviro::util::Status s = cs::CheckConfigFile(options.config_path, &config);
  if (!s.ok()) {
    Logf("Cannot load the configuration: {}", s.message());
    return 1;
  }
  cs::CoordinatorMetrics metrics;
  std::unique_ptr<cs::Store> opened;
  s = cs::OpenStore(options.db_path, &opened);
  if (!s.ok()) {
    Logf("Cannot open the database: {}", s.message());
    return 1;
  }
  auto store = std::make_unique<cs::TimedStore>(std::move(opened), &metrics);
  s = cs::AgreeOnLoadTime(options.config_path, store.get(), &config);
  if (!s.ok()) {
    Logf("Cannot record the configuration: {}", s.message());
    return 1;
  }
  cs::HttpServer server;
  int port = 0;
  s = server.Bind(options.listen, &port);
  if (!s.ok()) {
    Log(s.message());
    return 1;
  }
  if (!options.tls_certificate.empty()) {
    std::unique_ptr<cs::TlsServerContext> tls;
    s = cs::TlsServerContext::Load(options.tls_certificate, options.tls_key, &tls);
    if (!s.ok()) {
      Logf("Cannot serve HTTPS: {}", s.message());
      return 1;
    }
    server.UseTls(std::move(tls));
  }
  Logf("Taviro Coordinator listening on {}{}",
       cs::ListenAddress{options.listen.host, port}.String(),
       options.tls_certificate.empty() ? "" : " (HTTPS)");

  const std::vector<std::string> own = {
      OwnAddress(options.listen, port, !options.tls_certificate.empty())};
  std::vector<std::string> coordinators = cs::HandedOutCoordinators(config, own);
  if (config.coordinators.empty()) {
    if (options.listen.host == "0.0.0.0" || options.listen.host == "::") {
      Log("Listening on every address: list \"coordinators\" in the configuration file so "
          "that agents on other hosts can reach this Coordinator");
    }
  }
  cs::AccessControl access(config.access);
  if (access.AnyConfigured()) {
    Logf("Credentials: {} agent, {} viewer; {}", config.access.agents.size(),
         config.access.viewers.size(),
         access.Required(cs::AccessControl::Side::kAgent)
             ? "agents must present one"
             : "agents need none (no agent credential is listed)");
    if (options.tls_certificate.empty()) {
      Log("Credentials are configured but this Coordinator serves plain HTTP: agents send "
          "credentials over HTTPS only (give --tls-cert and --tls-key)");
    }
  }
  Logf("Loaded {} checks from {}; refresh every {}s; Coordinators handed out: {}; database {}",
       config.checks.size(), options.config_path, config.refresh_seconds, Join(coordinators),
       cs::DescribeLocation(options.db_path));
  for (const cs::CheckDefinition& definition : config.checks) {
    if (definition.check.roles.empty() && definition.subjects.empty()) {
      Logf("Check \"{}\" is assigned to no role and no subject", definition.check.name);
    }
  }
  metrics.ConfigurationLoaded(/*reloaded=*/false, /*refused=*/false,
                              cs::UnixSeconds(config.loaded));
  cs::CoordinatorService service(std::move(config), coordinators, store.get(), &metrics);
  std::unique_ptr<cs::Retention> retention;
  if (options.retention_days > 0) {
    retention = std::make_unique<cs::Retention>(store.get(),
                                                std::chrono::hours(24) * options.retention_days);
    s = retention->Start();
    if (!s.ok()) Logf("Cannot start removing old results: {}", s.message());
  }

  // The signal thread reloads the configuration on SIGHUP and turns SIGINT/SIGTERM into
  // a stop (which holds even when it comes before Serve has begun).
  std::atomic<bool> signalled{false};
  std::atomic<bool> internal_wake{false};
  std::thread signal_thread([&] {
    int sig = 0;
    for (;;) {
      if (sigwait(&stop_signals, &sig) != 0 || internal_wake.load()) return;
      if (sig != SIGHUP) break;
      cs::ReloadConfig(options.config_path, own, store.get(), &service);
    }
    signalled.store(true);
    Logf("Received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    server.Stop();
  });

  bool ok = server.Serve(&service);
  if (!signalled.load()) {
    internal_wake.store(true);
    pthread_kill(signal_thread.native_handle(), SIGTERM);  // blocked here: only wakes sigwait
  }
  signal_thread.join();
  if (retention) retention->Stop();
  store->Close();
  if (!signalled.load() || !ok) {
    Log("The server stopped unexpectedly");
    return 1;
  }
  Log("Coordinator stopped.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  cs::Options options;
  taviro::util::Status s = cs::ParseCommandLine(args, &options);
  if (!s.ok()) {
    std::fprintf(stderr, "taviro-coordinator: %s\n%s", s.message().c_str(), cs::Usage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(cs::Usage().c_str(), stdout);
    return 0;
  }
  if (!options.new_token_user.empty()) return PrintNewToken(options);
  if (!options.check_config_path.empty()) {
    cs::CoordinatorConfig config;
    s = cs::CheckConfigFile(options.check_config_path, &config);
    if (!s.ok()) {
      std::fprintf(stderr, "taviro-coordinator: %s\n", s.message().c_str());
      return 1;
    }
    std::printf(
        "%s: valid, %s\n", options.check_config_path.c_str(),
        cs::DescribeConfig(config, cs::HandedOutCoordinators(config, {"(this Coordinator)"}))
            .c_str());
    return 0;
  }
  // Blocked before any thread starts, so every thread inherits the mask and only the
  // signal thread's sigwait receives them (a SIGHUP that comes early waits there).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up is an error value, not a death
  return Run(options, stop_signals);
}
