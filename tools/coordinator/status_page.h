#pragma once

#include <string>
#include <string_view>

#include "tools/coordinator/service.h"

namespace taviro::coordinator_server {

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string EscapeHtml(std::string_view text);

// "3s", "2m 5s", "1h 3m", "2d 4h"; negative ages read "in the future".
std::string FormatAge(int64_t seconds);

// The status page at "/": one self-contained HTML document (inline CSS, a few lines of
// script that reload its <main> every 3 s). Every text from the configuration or from
// agents is escaped.
std::string RenderStatusHtml(const StatusSnapshot& snapshot);

// The same data as JSON for "/api/status" (format in README.md). Texts that are not
// valid UTF-8 are written with replacement characters rather than failing.
std::string RenderStatusJson(const StatusSnapshot& snapshot);

}  // namespace taviro::coordinator_server
