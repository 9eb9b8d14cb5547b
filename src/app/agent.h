#pragma once

#include <string>

#include "app/agent_options.h"

namespace taviro::app {

// The agent's entry point: reads the command line and answers --help / --version
// (returns 0), or reports a bad command line (returns 2), or settles the subject's name
// (fatal, status 1, when the host name cannot be obtained) and runs the agent until
// SIGINT or SIGTERM, after which the process ends with status 0. Call from main() only,
// before any other thread exists.
int Run(int argc, char** argv);

// The name of a stop signal as logged: "interrupt", "terminated", or "signal N".
std::string SignalName(int signal_number);

}  // namespace taviro::app
