#include "app/agent.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/version.h"
#include "util/logging.h"
#include "util/sentinel_channel.h"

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

// Waits until one of `set` (blocked in this thread) is pending and takes it.
int WaitForSignal(const sigset_t& set) {
  while (true) {
    int number = ::sigwaitinfo(&set, nullptr);
    if (number > 0) return number;
    // EINTR: woken by some other signal with a handler; keep waiting.
  }
}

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

  WriteAllIgnoringErrors(STDOUT_FILENO, VersionInfo() + "\n");
  util::Log("Starting reconfig routine");

  // Handed to the configuration task, which may still use it while the process ends,
  // so it is never destroyed.
  auto* quit = new util::SentinelChannel();

  // ---- Configuration task: start it here on a thread of its own, e.g.
  //   std::thread(config::Reconfigure, options.name, options.coordinator, options.roles,
  //               std::ref(*quit), deps).detach();
  // and set `configuration_started`. Until then nothing would ever take from `quit`.
  (void)options;
  const bool configuration_started = false;

  const int signal_number = WaitForSignal(stop_signals);
  util::Logf("{} {}", "Got signal: ", SignalName(signal_number));
  // Further stop signals stay blocked and pending from here on: they change nothing.

  util::Log("Stopping configuration loop.");
  // Completes only once the configuration task takes it between two refreshes.
  if (configuration_started) quit->Signal();

  util::Log("Stopping checks.");
  // ---- Check registry: scheduling::StopAllChecks() goes here.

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
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signal_number);
  }
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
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

  AgentOptions options = outcome.options;
  util::Status status = SettleName(SystemHostName, &options.name);
  if (!status.ok()) util::LogFatal(status.message());

  Serve(options);
}

}  // namespace taviro::app
