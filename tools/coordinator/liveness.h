#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "model/time_text.h"
#include "util/status.h"

namespace taviro::coordinator_server {

// Whether a subject's agent is heard from. A check of kind AgentDown is a heartbeat: the
// agent posts it (status None) every interval, and the subject is down once the latest
// heartbeat is older than twice its interval plus a grace. A subject without one is
// stale once none of its results arrived for three times its shortest check interval.
// Ages count from when the Coordinator received a result (its own clock), so an agent
// whose clock is wrong is judged rightly.
enum class Liveness {
  kUnjudged,  // no check assigned: nothing is expected of it
  kUp,
  kDown,   // heartbeat overdue
  kStale,  // no heartbeat check, and no result for three shortest intervals
};

// "up", "down", "stale", "none".
const char* LivenessName(Liveness liveness);

// The grace of a heartbeat when its check's parameters name none ("grace": seconds).
inline constexpr int kDefaultHeartbeatGraceSeconds = 10;

// The grace of heartbeat check `check`: its "grace" parameter, whole seconds from 0 to
// 86400; kDefaultHeartbeatGraceSeconds when absent. Error for any other text.
util::Status HeartbeatGrace(const model::Check& check, int* seconds);

// One check of a subject as far as liveness is concerned.
struct CheckActivity {
  model::CheckType type = model::CheckType::kNone;
  int32_t interval = 60;
  int grace_seconds = kDefaultHeartbeatGraceSeconds;  // heartbeats only
  std::optional<model::Time> last_received;           // of its latest result
};

struct LivenessView {
  Liveness state = Liveness::kUnjudged;
  bool heartbeat = false;  // judged by a heartbeat check
  // Seconds since the latest heartbeat (with `heartbeat`) or result arrived; nullopt
  // when none ever did.
  std::optional<int64_t> age_seconds;
  int64_t limit_seconds = 0;  // the age past which the subject is down or stale
};

// Judges one subject from its checks at `now`. `expected_since` is the moment from which
// its agent could have posted them (registration, or a configuration that brought the
// checks reaching it); a subject that never posted is measured from there.
LivenessView JudgeLiveness(const std::vector<CheckActivity>& checks,
                           const model::Time& expected_since, const model::Time& now);

// When the agent of a subject could first have known its current checks: its
// registration or last change of roles when that came after the configuration's load (it
// got the checks with that answer), else the load plus the longest wait for a refresh
// (the refresh period and its spread).
model::Time ExpectedSince(const model::Time& subject_modified, const model::Time& config_loaded,
                          int refresh_seconds);

}  // namespace taviro::coordinator_server
