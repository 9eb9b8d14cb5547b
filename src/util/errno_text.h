#pragma once

#include <string>

namespace taviro::util {

// The C library's description of the error number `err`, as strerror words it
// ("Connection refused"; "Unknown error 4242" for a number it does not know). Unlike
// strerror, safe to call from any thread.
std::string ErrnoText(int err);

// The same with its first letter in lower case ("connection refused"), as the agent's
// own messages about files, processes and host names word it.
std::string LowerErrnoText(int err);

// The description of signal `sig` with its first letter in lower case ("killed",
// "segmentation fault"; "signal 77" for one the C library does not know). Any thread.
std::string LowerSignalText(int sig);

}  // namespace taviro::util
