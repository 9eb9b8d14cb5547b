/*
 * Runs the agent's configuration task. It does one initial fetch from the given address, with the
 * subject name and roles escaped into the request path. After that it loops, refetching from the
 * Coordinators listed in the current configuration. Each successful fetch publishes a fresh shared
 * configuration through update_checks, while a failed one is only logged and the previous
 * configuration stays in use. Between attempts the loop waits until the Coordinator's expiry, but
 * never less than min_refresh_gap, and the quit channel is read only during those waits. The
 * escaping helpers share one percent-encoder with uppercase hex.
 */
#include "config/config_loop.h"

#include <algorithm>
#include <chrono>

#include "coordinator/endpoint.h"
#include "util/deadline.h"
#include "util/logging.h"

namespace taviro::config {
namespace {

using Clock = std::chrono::steady_clock;

// Indexed by a nibble value from 0 to 15; the uppercase digits match the expected "%2F"-style
// output.
constexpr char kHex[] = "0123456789ABCDEF";

// Writes one byte as three characters, high nibble first: a space (0x20) becomes "%20" and 0xC3
// becomes "%C3".
void AppendEscaped(std::string* out, unsigned char c) {
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xF]);
}

// Picks the bytes that would end a path segment, start a query or fragment, be read as the start
// of an existing escape ('%'), or are not printable ASCII. Other printable bytes, such as ':',
// ',', '&', '=' and '+', pass through unchanged.
bool BreaksPath(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;  // blanks, control bytes, DEL, non-ASCII
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '%':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// Works byte by byte, so a multi-byte UTF-8 character has each of its bytes encoded: "é" becomes
// "%C3%A9". The output is never shorter than the input, hence the reserve.
std::string EscapeWhere(std::string_view text, bool (*needs_escape)(unsigned char)) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (needs_escape(c)) {
      AppendEscaped(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Letters, digits and "-_.~" are copied as they are, a space becomes '+', and every other byte
// becomes %XX. The one exception is ':', which is kept so that "host:port" survives. For example,
// "[::1]:80" becomes "%5B::1%5D:80".
std::string EndpointSanitized(std::string_view endpoint) {
  std::string out;
  out.reserve(endpoint.size());
  for (unsigned char c : endpoint) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else if (c == ':') {
      out.push_back(':');  // escaped as %3A and turned back again
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string EscapeSubjectName(std::string_view name) { return EscapeWhere(name, BreaksPath); }

// In a query value, '&' and '=' would start a new parameter and '+' would be read as a space, so
// these three bytes are encoded on top of the path set: "a&b" becomes "a%26b".
std::string EscapeRoles(std::string_view roles) {
  return EscapeWhere(
      roles, [](unsigned char c) { return BreaksPath(c) || c == '&' || c == '=' || c == '+'; });
}

// When the Coordinator sent no expiry, the zero time makes this hugely negative. The loop's
// minimum gap then decides the wait on its own.
model::Duration IntervalUntil(const model::Time& expires, const model::Time& now) {
  return expires.NanosSince(now);
}

void Reconfigure(const std::string& name, const std::string& initial_endpoint,
                 const std::string& initial_roles, util::SentinelChannel& quit,
                 const ConfigTaskDeps& deps) {
  // The configuration is created mutable so get_object can fill it. It is then moved into a
  // pointer to const, so update_checks and the loop share it without further changes.
  auto first = std::make_shared<model::AgentConfig>();
  // An address with a scheme is read by the coordinator client as it stands; the
  // plain "host:port" form keeps its escaping.
  std::vector<std::string> endpoints{coordinator::HasScheme(initial_endpoint)
                                         ? initial_endpoint
                                         : EndpointSanitized(initial_endpoint)};
  // Only this first request carries the roles query. Refreshes build their path from config->name,
  // so a configuration that comes back under another name changes every later path.
  std::string url =
      "/configuration/" + EscapeSubjectName(name) + "?roles=" + EscapeRoles(initial_roles);
  model::Time expires;
  // No headers and no abandon flag: deps.stopping cannot interrupt this fetch.
  util::Status status = deps.get_object(url, {}, endpoints, first.get(), &expires, nullptr);
  if (!status.ok()) {
    // The process ends here, so the agent never runs without a configuration.
    util::LogFatal("Failed to get initial configuration: " + status.message() + "\n");
  }
  std::shared_ptr<const model::AgentConfig> config = std::move(first);
  deps.update_checks(config);
  // The interval is measured after update_checks has returned, so time spent applying the checks
  // is not counted twice.
  model::Duration interval = IntervalUntil(expires, model::Time::Now());
  util::LogLines({"Configured and running.", "Configuration (updates in " +
                                                 model::FormatDuration(interval) +
                                                 "): " + model::Display(*config)});
  ReconfigureLoop(std::move(config), interval, quit, deps);
}

void ReconfigureLoop(std::shared_ptr<const model::AgentConfig> config, model::Duration interval,
                     util::SentinelChannel& quit, const ConfigTaskDeps& deps) {
  // Feeds If-Modified-Since. It moves forward only on success, so after a failed refresh the next
  // request still asks relative to the last good fetch.
  model::Time last_update = model::Time::Now();
  // The first fetch counts as the previous attempt for the minimum gap.
  Clock::time_point start = Clock::now();
  // Taking the later of the expiry deadline and the gap means the wait is never shorter than
  // min_refresh_gap, even when the interval is negative or zero.
  Clock::time_point deadline =
      std::max(util::DeadlineAfter(start, std::chrono::nanoseconds(interval)),
               start + std::chrono::nanoseconds(deps.min_refresh_gap));
  while (true) {
    // Quit is read only here, while waiting. A refresh already started runs to its end unless
    // deps.stopping makes get_object give up.
    if (quit.ReceiveUntil(deadline)) {
      util::Log("Reconfiguration stopped.");
      return;
    }
    std::string url = "/configuration/" + EscapeSubjectName(config->name);
    std::vector<std::pair<std::string, std::string>> headers{
        {"If-Modified-Since", model::FormatHttpDate(last_update)}};
    // The new configuration starts as a copy of the current one. A not-modified reply leaves it
    // untouched, and the unchanged copy is still published to update_checks.
    auto fetched = std::make_shared<model::AgentConfig>(*config);
    model::Time expires;
    // Refreshes go to the Coordinators listed in the current configuration, not to the initial
    // address.
    util::Status status =
        deps.get_object(url, headers, config->coordinators, fetched.get(), &expires, deps.stopping);
    if (!status.ok()) {
      // On failure both config and interval are kept, so the next deadline reuses the last
      // interval, counted from the end of this attempt.
      util::Log(status.message());
    } else {
      last_update = model::Time::Now();
      config = std::move(fetched);
      deps.update_checks(config);
      interval = IntervalUntil(expires, model::Time::Now());
    }
    // A Coordinator without a usable Expires, or one that is down after an expiry in
    // the past, would otherwise be asked again in a hot loop by every agent.
    Clock::time_point attempt_end = Clock::now();
    deadline = std::max(util::DeadlineAfter(attempt_end, std::chrono::nanoseconds(interval)),
                        attempt_end + std::chrono::nanoseconds(deps.min_refresh_gap));
  }
}

}  // namespace taviro::config
