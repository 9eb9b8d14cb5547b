/*
 * Table tests for the pure tick arithmetic: the plan after an expiry, the plan when the period
 * changes, saturating elapsed time, and the widening of check periods to 64 bits. Each row gives
 * the inputs and the exact Plan or value expected, and the row name or formatted duration is
 * attached through SCOPED_TRACE.
 */
#include "scheduling/tick_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace taviro::scheduling::tick_math {
namespace {

using model::Duration;
using model::kSecond;
using Clock = std::chrono::steady_clock;

// Any positive interval, even 1 ns, arms a full period. Zero, negative and the smallest Duration
// all keep a tick waiting, with a delay of 0.
TEST(TickMathTest, AfterExpiryArmsAFullPeriodOrKeepsATickWaiting) {
  struct Row {
    Duration interval;
    Plan plan;
  } rows[] = {
      {30 * kSecond, {Action::kSchedule, 30 * kSecond, false}},
      {1, {Action::kSchedule, 1, false}},
      {0, {Action::kAlwaysReady, 0, false}},
      {-5 * kSecond, {Action::kAlwaysReady, 0, false}},
      {std::numeric_limits<Duration>::min(), {Action::kAlwaysReady, 0, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(model::FormatDuration(row.interval));
    EXPECT_EQ(AfterExpiry(row.interval), row.plan);
  }
}

// The rows trace OnUpdate's order. "Zero stays zero" hits the equal-period check before the `<= 0`
// one. "Zero to positive" ignores the 999 s elapsed and sets restart. "Shorter, not yet passed"
// leaves 30 − 20 = 10 s. "Exactly passed" fires because elapsed < next is false. An elapsed of −1
// is clamped to 0 and gives 30 s. "Largest period" gives max − 1 s without overflow, since it only
// subtracts.
TEST(TickMathTest, UpdateCountsTheTimeSinceTheLastExpiry) {
  struct Row {
    const char* name;
    Duration current, next, elapsed;
    Plan plan;
  } rows[] = {
      // The worked example: period 60 s, last tick 20 s ago.
      {"same period", 60 * kSecond, 60 * kSecond, 20 * kSecond, {Action::kNothing, 0, false}},
      {"shorter, not yet passed",
       60 * kSecond,
       30 * kSecond,
       20 * kSecond,
       {Action::kSchedule, 10 * kSecond, false}},
      {"shorter, passed", 60 * kSecond, 10 * kSecond, 20 * kSecond, {Action::kFireNow, 0, false}},
      {"shorter, exactly passed",
       60 * kSecond,
       20 * kSecond,
       20 * kSecond,
       {Action::kFireNow, 0, false}},
      {"longer",
       60 * kSecond,
       120 * kSecond,
       20 * kSecond,
       {Action::kSchedule, 100 * kSecond, false}},
      {"one nanosecond left",
       60 * kSecond,
       20 * kSecond + 1,
       20 * kSecond,
       {Action::kSchedule, 1, false}},
      {"60 to 30 after 40 s",
       60 * kSecond,
       30 * kSecond,
       40 * kSecond,
       {Action::kFireNow, 0, false}},
      {"to zero", 60 * kSecond, 0, 20 * kSecond, {Action::kAlwaysReady, 0, false}},
      {"to negative", 60 * kSecond, -5 * kSecond, 0, {Action::kAlwaysReady, 0, false}},
      {"zero to positive restarts from now",
       0,
       30 * kSecond,
       999 * kSecond,
       {Action::kSchedule, 30 * kSecond, true}},
      {"negative to positive",
       -5 * kSecond,
       30 * kSecond,
       0,
       {Action::kSchedule, 30 * kSecond, true}},
      {"zero stays zero", 0, 0, 5 * kSecond, {Action::kNothing, 0, false}},
      {"zero to negative", 0, -5 * kSecond, 5 * kSecond, {Action::kAlwaysReady, 0, false}},
      {"elapsed below zero counts as zero",
       60 * kSecond,
       30 * kSecond,
       -1,
       {Action::kSchedule, 30 * kSecond, false}},
      {"largest period",
       kSecond,
       std::numeric_limits<Duration>::max(),
       kSecond,
       {Action::kSchedule, std::numeric_limits<Duration>::max() - kSecond, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OnUpdate(row.current, row.next, row.elapsed), row.plan);
  }
}

TEST(TickMathTest, ElapsedTimeSaturates) {
  using TP = Clock::time_point;
  // Times are built from raw clock ticks, so 4000 − 1000 gives 3000 and the reverse gives −3000.
  const TP base(Clock::duration(1000));
  EXPECT_EQ(Elapsed(base, TP(Clock::duration(4000))), 3000);
  EXPECT_EQ(Elapsed(TP(Clock::duration(4000)), base), -3000);
  // min to max overflows the signed subtraction and clamps to the largest Duration; the reverse
  // clamps to the smallest.
  EXPECT_EQ(Elapsed(TP::min(), TP::max()), std::numeric_limits<Duration>::max());
  EXPECT_EQ(Elapsed(TP::max(), TP::min()), std::numeric_limits<Duration>::min());
}

// 2147483647 × 10⁹ needs more than 32 bits but fits in int64, so the cast must come before the
// multiply; the int32 extremes check both signs.
TEST(TickMathTest, CheckPeriodIsWholeSecondsIn64Bits) {
  struct Row {
    int32_t seconds;
    Duration period;
  } rows[] = {
      {30, 30 * kSecond},
      {0, 0},
      {-5, -5 * kSecond},
      {std::numeric_limits<int32_t>::max(), int64_t{2147483647} * 1000000000},
      {std::numeric_limits<int32_t>::min(), int64_t{-2147483648} * 1000000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(CheckPeriod(row.seconds), row.period);
  }
}

}  // namespace
}  // namespace taviro::scheduling::tick_math
