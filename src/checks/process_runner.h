#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace taviro::checks {

// How one run of a program ended.
struct ExecResult {
  // 0..255: the program exited with that status. -1: a signal ended it (the time
  // limit included), it never ran, its output pipe was not made, or its wait status
  // was not readable.
  int exit_code = -1;
  // OK only for exit status 0; otherwise the failure: "exit status 2", "signal:
  // killed", the start or pipe error, or the wait error.
  util::Status error;
  // True when the agent itself could not make the pipe or the process (descriptors,
  // memory or process slots ran out): the run then says nothing about the command.
  bool agent_fault = false;
};

// The longest a run may take before its process group is killed.
inline constexpr std::chrono::nanoseconds kDefaultTimeLimit = std::chrono::seconds(60);

// Runs `args` (element 0 the program, which also becomes the child's own name) and
// waits for its end. No shell takes part. Logs "Executing <prog> with <n> args:
// [<rest>]", then "Exit Status: <code>" once the child has ended.
//
// The program is looked up in PATH unless it holds a "/". The child inherits the
// environment and working directory; it starts with standard input and standard error
// on /dev/null, standard output on a pipe whose content is read and discarded (in
// chunks of at most 64 KiB, so the child never blocks on a full pipe), no other open
// descriptor, an empty signal mask, every signal at its default action, and a process
// group of its own. Once the child has ended the pipe is closed at once, even if a
// grandchild still holds it open.
//
// After `time_limit` the child, its process group and every process descended from
// them are killed with SIGKILL (see KillProcessTree), a line
// "Command <prog> timed out after <limit>, killed" is logged, and the run ends like a
// signal death (-1).
//
// Failures: a start failure returns -1 with nothing more logged; a pipe failure logs
// "Error creating StdoutPipe for Cmd <error>"; a wait failure logs "Unable to read
// wait status". A pipe failure, and a start failure for want of descriptors, memory or
// process slots, also set `agent_fault`. REQUIRES: `args` is not empty (an empty list returns -1 at
// once). Blocks the calling thread for the whole run; any number of runs may overlap.
ExecResult Execute(const std::vector<std::string>& args,
                   std::chrono::nanoseconds time_limit = kDefaultTimeLimit);

// The file a program `name` without "/" runs from: the first entry `name` in the
// directories of `path_list` (colon-separated, an empty entry meaning the current
// directory, as "./name") that is not a directory and has an execute permission bit.
// nullopt when there is none, or `name` is empty. An empty `path_list` has no entries.
std::optional<std::string> FindProgram(const std::string& name, std::string_view path_list);

}  // namespace taviro::checks
