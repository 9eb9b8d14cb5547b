#include "tools/coordinator/liveness.h"

#include <gtest/gtest.h>

#include "model/duration_text.h"

namespace taviro::coordinator_server {
namespace {

constexpr int64_t kNow = 1'700'000'000;

model::Time At(int64_t unix_seconds, int32_t nanos = 0) {
  return model::Time::FromUnixNanos(unix_seconds * model::kSecond + nanos);
}

CheckActivity Heartbeat(int interval, int grace, std::optional<int64_t> received) {
  CheckActivity check;
  check.type = model::CheckType::kAgentDown;
  check.interval = interval;
  check.grace_seconds = grace;
  if (received) check.last_received = At(*received);
  return check;
}

CheckActivity Other(int interval, std::optional<int64_t> received) {
  CheckActivity check;
  check.type = model::CheckType::kCpu;
  check.interval = interval;
  if (received) check.last_received = At(*received);
  return check;
}

TEST(LivenessTest, JudgesHeartbeatsAndSilence) {
  struct Row {
    const char* name;
    std::vector<CheckActivity> checks;
    int64_t expected_since;
    Liveness state;
    std::optional<int64_t> age;
    int64_t limit;
  };
  const Row rows[] = {
      // Heartbeat every 10 s with 5 s grace: down past 25 s.
      {"heartbeat at the limit", {Heartbeat(10, 5, kNow - 25)}, kNow - 100, Liveness::kUp, 25, 25},
      {"heartbeat overdue", {Heartbeat(10, 5, kNow - 26)}, kNow - 100, Liveness::kDown, 26, 25},
      {"no heartbeat yet, recently expected",
       {Heartbeat(10, 5, std::nullopt)},
       kNow - 20,
       Liveness::kUp,
       std::nullopt,
       25},
      {"no heartbeat ever",
       {Heartbeat(10, 5, std::nullopt)},
       kNow - 30,
       Liveness::kDown,
       std::nullopt,
       25},
      {"other results do not stand in for the heartbeat",
       {Other(5, kNow - 1), Heartbeat(10, 5, kNow - 60)},
       kNow - 100,
       Liveness::kDown,
       60,
       25},
      {"one heartbeat on time is enough",
       {Heartbeat(10, 5, kNow - 60), Heartbeat(60, 10, kNow - 100)},
       kNow - 500,
       Liveness::kUp,
       100,
       130},
      {"clock jumped back: heartbeat from the future",
       {Heartbeat(10, 5, kNow + 3)},
       kNow - 100,
       Liveness::kUp,
       -3,
       25},
      // Without a heartbeat: stale past three shortest intervals.
      {"results at the limit",
       {Other(60, kNow - 100), Other(5, kNow - 15)},
       kNow - 500,
       Liveness::kUp,
       15,
       15},
      {"silent",
       {Other(60, kNow - 100), Other(5, kNow - 16)},
       kNow - 500,
       Liveness::kStale,
       16,
       15},
      {"the latest result of any check counts",
       {Other(5, kNow - 100), Other(60, kNow - 2)},
       kNow - 500,
       Liveness::kUp,
       2,
       15},
      {"never posted, recently expected",
       {Other(5, std::nullopt)},
       kNow - 10,
       Liveness::kUp,
       std::nullopt,
       15},
      {"never posted", {Other(5, std::nullopt)}, kNow - 16, Liveness::kStale, std::nullopt, 15},
      {"no checks", {}, kNow - 1000, Liveness::kUnjudged, std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LivenessView view = JudgeLiveness(row.checks, At(row.expected_since), At(kNow, 900'000'000));
    EXPECT_EQ(LivenessName(view.state), std::string(LivenessName(row.state)));
    EXPECT_EQ(view.age_seconds, row.age);
    EXPECT_EQ(view.limit_seconds, row.limit);
    bool heartbeat = false;
    for (const CheckActivity& check : row.checks) {
      heartbeat = heartbeat || check.type == model::CheckType::kAgentDown;
    }
    EXPECT_EQ(view.heartbeat, heartbeat);
  }
}

TEST(LivenessTest, GraceComesFromTheChecksParameter) {
  struct Row {
    std::optional<std::string> text;
    int seconds;  // -1: refused
  };
  const Row rows[] = {
      {std::nullopt, kDefaultHeartbeatGraceSeconds},
      {"0", 0},
      {"30", 30},
      {"86400", 86400},
      {"86401", -1},
      {"-1", -1},
      {"1.5", -1},
      {"", -1},
      {" 5", -1},
      {"5s", -1},
      {"99999999999999999999", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.value_or("(none)"));
    model::Check check;
    check.type = model::CheckType::kAgentDown;
    if (row.text) check.parameters["grace"] = *row.text;
    int seconds = -7;
    util::Status s = HeartbeatGrace(check, &seconds);
    EXPECT_EQ(s.ok(), row.seconds >= 0) << s.message();
    if (s.ok()) {
      EXPECT_EQ(seconds, row.seconds);
    }
  }
}

TEST(LivenessTest, ChecksAreExpectedFromRegistrationOrTheNextRefreshAfterALoad) {
  // Loaded at 1000 with refresh 60: every agent has asked again by 1066 (spread included).
  EXPECT_EQ(ExpectedSince(At(500), At(1000), 60), At(1066));
  EXPECT_EQ(ExpectedSince(At(1001), At(1000), 60), At(1001));
  EXPECT_EQ(ExpectedSince(At(2000), At(1000), 60), At(2000));
}

}  // namespace
}  // namespace taviro::coordinator_server
