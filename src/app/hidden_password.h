#pragma once

namespace taviro::app {

// Overwrites with 'x' the password of every "scheme://user:password@host" in the
// arguments argv[1..argc-1], in place: the process's own argument memory is what
// /proc/PID/cmdline and ps show. Called right after the command line is read.
void HidePasswordsInArguments(int argc, char** argv);

}  // namespace taviro::app
