#pragma once

namespace taviro::app {

// The agent's entry point: reads the command line, starts the agent and returns the
// process exit status after an orderly stop.
int Run(int argc, char** argv);

}  // namespace taviro::app
