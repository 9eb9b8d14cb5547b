#pragma once

#include "checks/outcome.h"
#include "model/records.h"
#include "platform/http_transport.h"

namespace taviro::checks {

// The HTTP check: a GET of params["url"] (empty when missing) through the process's
// check client. An answer below 400 is OK, 400 or above Critical; no answer (bad URL,
// missing or unsupported scheme, connection or TLS failure, redirect limit, time
// limit) is an error and nothing is posted. The body is read to its end and
// discarded. Runs on the calling worker thread; safe to call from many at once.
Outcome HttpCheck(const model::Parameters& params);

// The same through a given transport (tests inject short time limits).
Outcome HttpCheckWith(platform::HttpTransport& transport, const model::Parameters& params);

// The one HTTP client of the check kinds, made at first use: standard redirects,
// proxies from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (either case), 60 s per request.
platform::HttpTransport& CheckTransport();

}  // namespace taviro::checks
