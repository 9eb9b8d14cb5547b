#include "tools/coordinator/liveness.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "model/duration_text.h"
#include "tools/coordinator/stored_values.h"

namespace taviro::coordinator_server {
namespace {

// Whole seconds elapsed from `then` to `now`, rounded down; negative when `then` is later.
int64_t SecondsSince(const model::Time& then, const model::Time& now) {
  int64_t nanos = UnixNanos(now) - UnixNanos(then);
  return nanos >= 0 ? nanos / model::kSecond : -((-nanos + model::kSecond - 1) / model::kSecond);
}

}  // namespace

const char* LivenessName(Liveness liveness) {
  switch (liveness) {
    case Liveness::kUp:
      return "up";
    case Liveness::kDown:
      return "down";
    case Liveness::kStale:
      return "stale";
    default:
      return "none";
  }
}

util::Status HeartbeatGrace(const model::Check& check, int* seconds) {
  constexpr int kMaxGrace = 86400;
  auto it = check.parameters.find("grace");
  if (it == check.parameters.end()) {
    *seconds = kDefaultHeartbeatGraceSeconds;
    return util::Status::OK();
  }
  const std::string& text = it->second;
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > kMaxGrace) {
    return util::Status::Error(fmt::format(
        "must be whole seconds from 0 to {} (as a text: \"grace\": \"10\")", kMaxGrace));
  }
  *seconds = value;
  return util::Status::OK();
}

LivenessView JudgeLiveness(const std::vector<CheckActivity>& checks,
                           const model::Time& expected_since, const model::Time& now) {
  LivenessView view;
  if (checks.empty()) return view;

  // With several heartbeats, one on time is enough: the agent is alive. The one with the
  // most time left decides, and its age is shown.
  std::optional<int64_t> best_margin;
  for (const CheckActivity& check : checks) {
    if (check.type != model::CheckType::kAgentDown) continue;
    const int64_t limit = 2 * static_cast<int64_t>(check.interval) + check.grace_seconds;
    const int64_t age = SecondsSince(check.last_received.value_or(expected_since), now);
    if (best_margin && limit - age <= *best_margin) continue;
    best_margin = limit - age;
    view.limit_seconds = limit;
    view.age_seconds = check.last_received ? std::optional<int64_t>(age) : std::nullopt;
  }
  if (best_margin) {
    view.heartbeat = true;
    view.state = *best_margin >= 0 ? Liveness::kUp : Liveness::kDown;
    return view;
  }

  int32_t shortest = checks.front().interval;
  std::optional<model::Time> latest;
  for (const CheckActivity& check : checks) {
    shortest = std::min(shortest, check.interval);
    if (check.last_received && (!latest || UnixNanos(*check.last_received) > UnixNanos(*latest))) {
      latest = check.last_received;
    }
  }
  view.limit_seconds = 3 * static_cast<int64_t>(shortest);
  const int64_t age = SecondsSince(latest ? *latest : expected_since, now);
  if (latest) view.age_seconds = age;
  view.state = age <= view.limit_seconds ? Liveness::kUp : Liveness::kStale;
  return view;
}

model::Time ExpectedSince(const model::Time& subject_modified, const model::Time& config_loaded,
                          int refresh_seconds) {
  if (UnixNanos(subject_modified) >= UnixNanos(config_loaded)) return subject_modified;
  return model::Time::FromUnixNanos(
      UnixNanos(config_loaded) + static_cast<int64_t>(refresh_seconds) * model::kSecond * 11 / 10);
}

}  // namespace taviro::coordinator_server
