#pragma once

#include <sys/resource.h>

#include "util/status.h"

namespace taviro::platform {

// Raises the soft limit on open descriptors to the hard limit. Every check and every
// kept connection costs descriptors, and the usual soft limit of 1024 runs out long
// before the hard one does. Called once at start; fails only when the kernel refuses.
util::Status RaiseOpenFileLimit();

}  // namespace taviro::platform
