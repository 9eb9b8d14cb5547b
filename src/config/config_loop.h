#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/duration_text.h"
#include "model/records.h"
#include "util/sentinel_channel.h"
#include "util/status.h"

namespace taviro::config {

// What the configuration task needs from the rest of the agent. Both are called on the
// configuration thread only.
struct ConfigTaskDeps {
  // Fetches the configuration at `path` from one of `endpoints`; on success `*payload`
  // holds the configuration to use and `*expires` the Coordinator's expiry time (the
  // zero time when it had none). Once `*abandon` (when given) is set it gives up soon
  // and fails.
  std::function<util::Status(std::string_view path,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::vector<std::string>& endpoints, model::AgentConfig* payload,
                             model::Time* expires, const std::atomic<bool>* abandon)>
      get_object;
  // Brings the running checks in line with `config`; returns when that is done. The
  // configuration is shared, not copied: the running checks may keep pointing into it.
  std::function<void(const std::shared_ptr<const model::AgentConfig>& config)> update_checks;
  // Set when the orderly stop begins: a refresh in progress is then abandoned, so the
  // stop request is taken at once. The first fetch is never abandoned. May be null.
  const std::atomic<bool>* stopping = nullptr;
  // The shortest pause between the end of one refresh attempt and the start of the next.
  model::Duration min_refresh_gap = model::kSecond;
};

// The configuration task's body, run on a thread of its own: the first fetch from
// `initial_endpoint` (the process ends with status 1 when it fails), then refreshes on
// the Coordinator's expiry schedule until a value is taken from `quit`, which happens
// only between refreshes (a refresh in progress is abandoned once deps.stopping is set). Returns
// after "Reconfiguration stopped.".
void Reconfigure(const std::string& name, const std::string& initial_endpoint,
                 const std::string& initial_roles, util::SentinelChannel& quit,
                 const ConfigTaskDeps& deps);

// The refresh loop, entered by Reconfigure after the first fetch.
void ReconfigureLoop(std::shared_ptr<const model::AgentConfig> config, model::Duration interval,
                     util::SentinelChannel& quit, const ConfigTaskDeps& deps);

// The Coordinator address as it goes into URLs: query-escaped, then "%3A" back to ":".
std::string EndpointSanitized(std::string_view endpoint);

// The subject name as a path segment: only bytes that would change the request's
// structure or make it invalid are percent-encoded ("/", "?", "#", "%", blanks,
// control bytes, bytes from 0x80 up and "\"<>\\^`{|}").
std::string EscapeSubjectName(std::string_view name);

// The roles text as a query value: as EscapeSubjectName, and also "&", "=" and "+".
std::string EscapeRoles(std::string_view roles);

// expires - now in nanoseconds, saturating at the duration range.
model::Duration IntervalUntil(const model::Time& expires, const model::Time& now);

}  // namespace taviro::config
