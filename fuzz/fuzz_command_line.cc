// The agent's command line. The input is the argument vector, arguments separated by
// NUL bytes. Properties: every outcome is whole (an error text exactly when the line is
// refused, a usage listing always); what a line that is read sets reads back the same
// when written in the long "--name=value" form; arguments after "--" change nothing.

#include <string>
#include <vector>

#include "app/agent_options.h"
#include "fuzz/fuzz_check.h"

namespace {

using taviro::app::AgentOptions;
using taviro::app::CommandLineOutcome;

bool Same(const AgentOptions& a, const AgentOptions& b) {
  return a.name == b.name && a.coordinator == b.coordinator && a.roles == b.roles &&
         a.help == b.help && a.version == b.version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = taviro::fuzz::AsText(data, size);
  std::vector<std::string> argv = {"taviro-agent"};
  if (!text.empty()) {
    size_t start = 0;
    while (true) {
      const size_t nul = text.find('\0', start);
      argv.emplace_back(text.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  const CommandLineOutcome outcome = taviro::app::ReadCommandLine(argv);
  FUZZ_CHECK(outcome.usage.rfind("Usage of taviro-agent:\n", 0) == 0);
  if (outcome.action == CommandLineOutcome::Action::kBadCommandLine) {
    FUZZ_CHECK(!outcome.error.empty());
    return 0;
  }
  FUZZ_CHECK(outcome.error.empty());
  const AgentOptions& o = outcome.options;
  using Action = CommandLineOutcome::Action;
  FUZZ_CHECK(outcome.action == (o.help      ? Action::kPrintUsage
                                : o.version ? Action::kPrintVersion
                                            : Action::kStart));

  const std::vector<std::string> canonical = {"taviro-agent",
                                              "--name=" + o.name,
                                              "--coordinator=" + o.coordinator,
                                              "--roles=" + o.roles,
                                              o.help ? "--help=true" : "--help=false",
                                              o.version ? "--version=true" : "--version=false"};
  const CommandLineOutcome again = taviro::app::ReadCommandLine(canonical);
  FUZZ_CHECK(again.action == outcome.action);
  FUZZ_CHECK(Same(again.options, o));

  std::vector<std::string> tail = argv;
  tail.insert(tail.end(), {"--", "--bogus", "-n", "other", "-h"});
  const CommandLineOutcome with_tail = taviro::app::ReadCommandLine(tail);
  FUZZ_CHECK(with_tail.action == outcome.action);
  FUZZ_CHECK(Same(with_tail.options, o));
  return 0;
}
