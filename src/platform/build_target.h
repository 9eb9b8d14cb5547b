#pragma once

#include <string>

namespace taviro::platform {

// Facts about the build the agent is: fixed at compile time, the same for every call.
// Safe to call from any thread.

// The compiler that built the agent as one token without blanks, e.g. "gcc-12.2.0"
// or "clang-14.0.6".
const std::string& ToolchainVersion();

// The operating system the agent is built for: "linux".
const std::string& OsName();

// The processor architecture the agent is built for, in the short form operators
// know from release file names: "amd64", "arm64", "386", "arm", ...; "unknown" for
// an architecture this list does not name.
const std::string& ArchName();

}  // namespace taviro::platform
