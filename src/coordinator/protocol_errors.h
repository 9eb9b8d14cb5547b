#pragma once

#include "util/status.h"

namespace taviro::coordinator {

// The fixed errors of the Coordinator protocol, worded as operators know them from
// agents' logs.

// The Coordinator has nothing newer than the caller's copy (an answer of 304).
inline util::Status NotModified() {
  return util::Status::NotModified("Requested object not modified.");
}

// Every endpoint of the list failed; each attempt has been logged on its own.
inline util::Status AllEndpointsFailed() {
  return util::Status::Unavailable("All endpoints failed. See log for individual errors.");
}

// The list of endpoints was empty: nothing was sent.
inline util::Status NoEndpoints() { return util::Status::Error("No endpoints provided."); }

}  // namespace taviro::coordinator
