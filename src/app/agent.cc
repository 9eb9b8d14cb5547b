#include "app/agent.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/hidden_password.h"
#include "app/version.h"
#include "checks/check_kinds.h"
#include "checks/descendants.h"
#include "config/config_loop.h"
#include "coordinator/coordinator_client.h"
#include "platform/open_file_limit.h"
#include "platform/system.h"
#include "scheduling/check_registry.h"
#include "scheduling/result_poster.h"
#include "util/logging.h"
#include "util/never_destroyed.h"
#include "util/sentinel_channel.h"
#include "util/thread.h"

namespace taviro::app {
namespace {

// Writes all of `text` to `fd`. A failing write is dropped: there is nowhere else to
// report it, and the agent must go on (a closed standard output is no reason to stop).
void WriteAllIgnoringErrors(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The signals that start the orderly stop.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits until one of `set` (blocked in this thread) is pending and takes it. Meanwhile,
// once a second, collects the processes that commands left behind and that have ended
// since: as a subreaper, this first thread is their parent.
int WaitForSignal(const sigset_t& set) {
  const struct timespec kReapPeriod = {1, 0};
  while (true) {
    int number = ::sigtimedwait(&set, nullptr, &kReapPeriod);
    if (number > 0) return number;
    // EAGAIN: the period passed; EINTR: woken by some other signal with a handler.
    checks::ReapAdoptedOrphans();
  }
}

// Posts results through the process's coordinator client.
class CoordinatorResultSender : public scheduling::ResultSender {
 public:
  scheduling::PostOutcome Send(const std::vector<std::string>& endpoints,
                               const model::CheckResult& result, bool quiet) override {
    coordinator::SendReport report;
    scheduling::PostOutcome outcome;
    outcome.status = coordinator::CoordinatorClient::Default().SendObject(
        "POST", "/checkresults", endpoints, result, coordinator::SendOptions{.quiet = quiet},
        &report);
    outcome.may_pass = report.may_pass;
    outcome.retry_after = report.retry_after;
    outcome.last_error = std::move(report.last_error);
    return outcome;
  }
};

// The process ends right after the stop of its checks (see Serve): their workers need
// not end their threads one by one.
scheduling::CheckRegistry::Options RegistryOptions() {
  scheduling::CheckRegistry::Options options;
  options.keep_threads_after_final_stop = true;
  return options;
}

// The parts of a running agent. Made once and never destroyed: worker, posting and
// configuration threads may still use them while the process ends.
struct RunningAgent {
  scheduling::ResultPoster poster{std::make_shared<CoordinatorResultSender>()};
  scheduling::CheckRegistry registry{
      [](const model::Check& check) { return checks::RunCheck(check.type, check.parameters); },
      poster, RegistryOptions()};
  util::SentinelChannel quit;
  // Set when the orderly stop begins: a configuration refresh in progress is abandoned.
  std::atomic<bool> stopping{false};
  config::ConfigTaskDeps deps;

  RunningAgent() {
    deps.get_object = [](std::string_view path, const coordinator::RequestHeaders& headers,
                         const std::vector<std::string>& endpoints, model::AgentConfig* payload,
                         model::Time* expires, const std::atomic<bool>* abandon) {
      return coordinator::CoordinatorClient::Default().GetObject(path, headers, endpoints, payload,
                                                                 expires, abandon);
    };
    deps.stopping = &stopping;
    deps.update_checks = [this](const std::shared_ptr<const model::AgentConfig>& config) {
      // The grant comes and goes with the configuration that carries it.
      poster.SetRetryGranted(config->delivery.retry);
      // The decoder's small blocks, freed just now, are merged first: otherwise the first
      // allocations of each new worker would move several of them into that thread's
      // own cache of free blocks, where they stay for the worker's whole life.
      malloc_trim(0);
      registry.UpdateChecks(config);
      // Decoding a configuration briefly needs several times its size in small
      // blocks; once it is applied, hand their pages back rather than keep them
      // resident for the agent's whole life.
      malloc_trim(0);
    };
  }
};

// Starts the agent for `options` (name settled) and waits for SIGINT or SIGTERM, then
// stops it in order. Never returns: the process ends here with status 0.
[[noreturn]] void Serve(const AgentOptions& options) {
  // Block the stop signals before any thread exists: every thread inherits the mask,
  // so the signals are only ever taken by the sigwaitinfo below and never end the
  // process by their default action. One that arrives early stays pending until then.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A Coordinator or checked server that closes its end must cost one failed request,
  // not the process.
  signal(SIGPIPE, SIG_IGN);
  // What a command leaves running comes back to the agent rather than to init, so a run
  // that reaches its limit can be ended whole, and what ends later is collected here.
  if (util::Status s = checks::BecomeChildSubreaper(); !s.ok()) util::Log(s.message());

  WriteAllIgnoringErrors(STDOUT_FILENO, VersionInfo() + "\n");
  util::Log("Starting reconfig routine");

  // Never destroyed: threads that use it still run when the process ends.
  static util::NeverDestroyed<RunningAgent> running_agent;
  RunningAgent* agent = &*running_agent;
  // The configuration task decodes whole configurations: give it more stack than a
  // check worker (only the pages it touches cost memory).
  constexpr size_t kConfigStackBytes = 1024 * 1024;
  util::Status started = util::StartDetachedThread(
      [agent, options] {
        config::Reconfigure(options.name, options.coordinator, options.roles, agent->quit,
                            agent->deps);
      },
      kConfigStackBytes, "configuration");
  if (!started.ok()) util::LogFatal(started.message());

  const int signal_number = WaitForSignal(stop_signals);
  util::Logf("{} {}", "Got signal: ", SignalName(signal_number));
  // Further stop signals stay blocked and pending from here on: they change nothing.

  util::Log("Stopping configuration loop.");
  // A refresh in progress is abandoned (its fetch and the hand-overs of its
  // reconfiguration), so the configuration task comes back to take the request at once
  // rather than after every endpoint's time limit and every busy check's run.
  agent->stopping.store(true);
  agent->registry.BeginStop();
  // Completes only once the configuration task takes it between two refreshes.
  agent->quit.Signal();

  util::Log("Stopping checks.");
  agent->registry.StopAllChecks();

  // End the process without running static destructors or joining anything: check
  // workers, posting threads and the configuration task's last lines may still be
  // running, and they must not race the destruction of the objects they use (the
  // logger's mutex, the registry). Standard output is flushed first; stderr is
  // unbuffered but flushed all the same.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
  // The copy is read from here on: take passwords out of what ps shows.
  HidePasswordsInArguments(argc, argv);
  CommandLineOutcome outcome = ReadCommandLine(args);
  switch (outcome.action) {
    case CommandLineOutcome::Action::kBadCommandLine:
      WriteAllIgnoringErrors(STDERR_FILENO, outcome.error + "\n" + outcome.usage);
      return 2;
    case CommandLineOutcome::Action::kPrintUsage:
      WriteAllIgnoringErrors(STDERR_FILENO, outcome.usage);
      return 0;
    case CommandLineOutcome::Action::kPrintVersion:
      WriteAllIgnoringErrors(STDOUT_FILENO, VersionInfo() + "\n");
      return 0;
    case CommandLineOutcome::Action::kStart:
      break;
  }

  // One malloc arena per thread would cost every check worker and posting thread its
  // own heap. The agent's threads allocate little and each keeps a small per-thread
  // cache in front of the arena, so one shared arena is enough: a second one costs a
  // few hundred KiB of dirty pages for no measurable gain in CPU.
  mallopt(M_ARENA_MAX, 1);
  // malloc's mmap and trim thresholds stay dynamic. Fixed at 128 KiB they kept some
  // 0.3 KiB per check less resident with 10,000 checks, but cost about 30 µs of CPU per
  // posted result (15%, measured side by side), most likely the top of the heap handed
  // back and taken again around each post.

  // Each check in progress and each kept connection holds descriptors.
  if (util::Status raised = platform::RaiseOpenFileLimit(); !raised.ok()) {
    util::Log("Cannot raise the limit on open files: " + raised.message());
  }

  AgentOptions options = outcome.options;
  util::Status status = SettleName(
      [](std::string* host_name) { return platform::System::Default().HostName(host_name); },
      &options.name);
  if (!status.ok()) util::LogFatal(status.message());

  // How Coordinators are reached follows from the first contact's address; an
  // address that would send credentials in the clear ends the process here, before
  // anything is sent.
  coordinator::EndpointPolicy policy;
  status = coordinator::EndpointPolicy::FromFirstContact(options.coordinator, &policy);
  if (!status.ok()) util::LogFatal(status.message());
  coordinator::CoordinatorClient::Default().set_policy(std::move(policy));

  Serve(options);
}

}  // namespace taviro::app
