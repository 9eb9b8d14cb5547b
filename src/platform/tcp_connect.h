#pragma once

#include <chrono>
#include <string_view>

#include "util/status.h"

namespace taviro::platform {

// Opens a TCP connection to `address` ("host:port", "[v6]:port"; the port a decimal
// number or a service name from the system's services database; an empty port is
// port 0) and closes it at once without sending or reading anything. The host is
// resolved by the system (hosts file first); its addresses are tried in order until
// one accepts, each with a share of `timeout` (at least 2 s while that much is left),
// and when none does the failure of the first is returned. Safe from any thread.
util::Status TcpConnect(std::string_view address,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace taviro::platform
