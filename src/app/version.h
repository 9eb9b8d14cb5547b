#pragma once

#include <string>

namespace taviro::app {

// The version banner, three lines each ending in a line end:
//   "Taviro Agent v0.4.1 (9b0b8469)\n<notice>\n<toolchain> linux/<arch>\n".
// The only reader of the build-time version and build values. Thread-safe.
std::string VersionInfo();

}  // namespace taviro::app
