/*
 * Turns the agent's argument vector into a CommandLineOutcome and fills in a missing subject name.
 * ReadCommandLine defines the five options on an OptionSet and parses every argument after the
 * invocation name. Only then does it pick the action, so a --help given after --version still
 * wins. SettleName is a separate step that asks the host-name source only when no name was given.
 */
#include "app/agent_options.h"

#include "app/command_line.h"

namespace taviro::app {

CommandLineOutcome ReadCommandLine(const std::vector<std::string>& argv) {
  OptionSet cli(argv.empty() ? std::string() : argv[0]);
  cli.DefineText("name", 'n', "", "Subject's unique name (default hostname)");
  cli.DefineText("coordinator", 'c', kDefaultCoordinator, "Address of a Coordinator node");
  cli.DefineText("roles", 'r', kDefaultRoles, "Comma-separated list of roles to bootstrap to");
  cli.DefineBool("help", 'h', false, "Print usage information");
  cli.DefineBool("version", 'v', false, "Print version information and exit");

  CommandLineOutcome outcome;
  std::vector<std::string> args;
  // OptionSet::Parse expects arguments without the invocation name, so argv[0] is skipped here and
  // only labels the usage listing.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  util::Status status = cli.Parse(args);
  // The usage is stored before the status check so a bad command line can show it after the error
  // line.
  outcome.usage = cli.Usage();
  if (!status.ok()) {
    outcome.action = CommandLineOutcome::Action::kBadCommandLine;
    outcome.error = status.message();
    return outcome;
  }
  AgentOptions& options = outcome.options;
  options.name = cli.TextValue("name");
  options.coordinator = cli.TextValue("coordinator");
  options.roles = cli.TextValue("roles");
  options.help = cli.BoolValue("help");
  options.version = cli.BoolValue("version");
  if (options.help) {
    outcome.action = CommandLineOutcome::Action::kPrintUsage;
  } else if (options.version) {
    outcome.action = CommandLineOutcome::Action::kPrintVersion;
  }
  return outcome;
}

util::Status SettleName(const HostNameSource& source, std::string* name) {
  if (!name->empty()) return util::Status::OK();
  std::string host_name;
  util::Status status = source(&host_name);
  if (!status.ok()) return status;
  // An empty name would make every Coordinator path ambiguous; treat it as unobtainable.
  if (host_name.empty()) return util::Status::Error("the host name is empty");
  *name = std::move(host_name);
  return util::Status::OK();
}

}  // namespace taviro::app
