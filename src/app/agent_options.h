#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/status.h"

namespace taviro::app {

// The agent's command-line options once read.
struct AgentOptions {
  std::string name;         // --name / -n; empty: the host name is used.
  std::string coordinator;  // --coordinator / -c
  std::string roles;        // --roles / -r; handed to the Coordinator unchanged.
  bool help = false;        // --help / -h
  bool version = false;     // --version / -v
};

inline constexpr const char* kDefaultCoordinator = "localhost:13100";
inline constexpr const char* kDefaultRoles = "default";

// What the entry point is to do after reading the command line.
struct CommandLineOutcome {
  enum class Action {
    kStart,           // settle the name and start the agent
    kPrintUsage,      // usage listing on standard error, exit status 0
    kPrintVersion,    // banner and a line end on standard output, exit status 0
    kBadCommandLine,  // error line and usage listing on standard error, exit status 2
  };
  Action action = Action::kStart;
  AgentOptions options;
  std::string error;  // kBadCommandLine: the message, without line end.
  std::string usage;  // The usage listing, for kPrintUsage and kBadCommandLine.
};

// Reads the agent's command line. `argv[0]` is the invocation name shown in the usage
// listing (an empty vector is treated as an empty name). The whole line is read before
// --help or --version act, and --help wins over --version. Starts nothing.
CommandLineOutcome ReadCommandLine(const std::vector<std::string>& argv);

// Stores the machine's host name in `*host_name`; on failure returns the system's
// error text. The agent uses platform::System::Default().HostName.
using HostNameSource = std::function<util::Status(std::string* host_name)>;

// Leaves a non-empty `*name` alone; an empty one becomes the host name from `source`.
// Fails with the source's error, or when the host name is empty.
util::Status SettleName(const HostNameSource& source, std::string* name);

}  // namespace taviro::app
