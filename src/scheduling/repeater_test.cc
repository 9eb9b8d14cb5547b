#include "scheduling/repeater.h"

#include <gtest/gtest.h>

#include <vector>

#include "scheduling/test_support.h"
#include "scheduling/timer_queue.h"
#include "util/mutex.h"

namespace taviro::scheduling {
namespace {

using namespace testing;
using model::kMillisecond;
using model::kSecond;

TEST(TimerQueueTest, RunsCallbacksInDeadlineOrderAndHonoursCancelAndReschedule) {
  TimerQueue timers;
  util::Mutex mu;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      util::MutexLock lock(mu);
      order.push_back(n);
    };
  };
  Clock::time_point now = Clock::now();
  timers.Schedule(now + 30ms, record(3));
  timers.Schedule(now + 10ms, record(1));
  TimerQueue::Id moved = timers.Schedule(now + 10s, record(2));
  TimerQueue::Id cancelled = timers.Schedule(now + 5ms, record(99));
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled));
  EXPECT_TRUE(timers.Reschedule(moved, now + 20ms));
  EXPECT_FALSE(timers.Reschedule(cancelled, now));

  ASSERT_TRUE(WaitUntil([&] { return timers.size() == 0; }));
  ASSERT_TRUE(DrainTimers(timers));
  util::MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerQueueTest, CallbacksMayScheduleMore) {
  TimerQueue timers;
  std::atomic<int> ran{0};
  timers.Schedule(Clock::now(), [&] {
    ++ran;
    timers.Schedule(Clock::now(), [&] { ++ran; });
  });
  EXPECT_TRUE(WaitUntil([&] { return ran == 2; }));
}

TEST(RepeaterTest, FirstTickComesOnePeriodAfterTheStart) {
  TimerQueue timers;
  auto repeater = StartRepeater(30 * kMillisecond, nullptr, timers);
  Clock::time_point started = repeater->LastPop();
  ASSERT_TRUE(repeater->C().TakeUntil(Deadline()));
  EXPECT_GE(Clock::now() - started, 30ms);
  // Rearmed a full period after the expiry that produced the tick.
  ASSERT_TRUE(repeater->C().TakeUntil(Deadline()));
  EXPECT_GE(Clock::now() - started, 60ms);
  repeater->Stop();
}

TEST(RepeaterTest, NoTickAtStart) {
  TimerQueue timers;
  auto repeater = StartRepeater(30 * kSecond, nullptr, timers);
  EXPECT_FALSE(repeater->C().TryTake());
  EXPECT_EQ(repeater->NextExpiry(), repeater->LastPop() + 30s);
  EXPECT_EQ(timers.size(), 1u);
  repeater->Stop();
  EXPECT_EQ(timers.size(), 0u);
}

// Each row starts a repeater, lets `wait` pass, changes the period and looks at the
// tick queue and the one pending expiry right after the call.
TEST(RepeaterTest, UpdateIntervalMovesTheOneExpiry) {
  struct Row {
    const char* name;
    model::Duration start, update;
    std::chrono::milliseconds wait;
    bool tick_now;
    // Expected expiry, from the last expiry after the call; negative: none pending.
    model::Duration expiry_after_last_pop;
  } rows[] = {
      {"same value", 10 * kSecond, 10 * kSecond, 0ms, false, 10 * kSecond},
      {"shorter, not yet passed", 10 * kSecond, 5 * kSecond, 0ms, false, 5 * kSecond},
      {"longer", 10 * kSecond, 20 * kSecond, 0ms, false, 20 * kSecond},
      // The new period is long enough that its next expiry cannot change what is read.
      {"shorter, already passed", 10 * kSecond, 500 * kMillisecond, 600ms, true,
       500 * kMillisecond},
      {"to zero", 10 * kSecond, 0, 0ms, true, -1},
      {"zero to positive", 0, 10 * kSecond, 0ms, false, 10 * kSecond},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TimerQueue timers;
    auto repeater = StartRepeater(row.start, nullptr, timers);
    Clock::time_point started = repeater->LastPop();
    std::optional<Clock::time_point> before = repeater->NextExpiry();
    std::this_thread::sleep_for(row.wait);  // setup: let time pass since the start
    repeater->UpdateInterval(row.update);

    EXPECT_EQ(repeater->Interval(), row.update);
    EXPECT_EQ(repeater->C().pending() > 0, row.tick_now);
    if (row.tick_now) {
      EXPECT_GT(repeater->LastPop(), started);  // it expired now, on this thread
    } else if (row.start > 0) {
      EXPECT_EQ(repeater->LastPop(), started);
    }
    if (row.expiry_after_last_pop < 0) {
      EXPECT_FALSE(repeater->NextExpiry().has_value());
      EXPECT_EQ(timers.size(), 0u);
    } else {
      ASSERT_TRUE(repeater->NextExpiry().has_value());
      EXPECT_EQ(*repeater->NextExpiry(),
                repeater->LastPop() + std::chrono::nanoseconds(row.expiry_after_last_pop));
      EXPECT_EQ(timers.size(), 1u);  // one expiry, never a second
    }
    if (row.start == row.update) {
      EXPECT_EQ(repeater->NextExpiry(), before);
    }
    repeater->Stop();
  }
}

TEST(RepeaterTest, ShorterPeriodTickComesAtLastPopPlusTheNewPeriod) {
  TimerQueue timers;
  auto repeater = StartRepeater(10 * kSecond, nullptr, timers);
  Clock::time_point started = repeater->LastPop();
  repeater->UpdateInterval(60 * kMillisecond);
  ASSERT_TRUE(repeater->C().TakeUntil(Deadline()));
  EXPECT_GE(Clock::now() - started, 60ms);
  repeater->Stop();
}

TEST(RepeaterTest, SlowOwnerFindsTheBacklogTickByTick) {
  TimerQueue timers;
  auto repeater = StartRepeater(20 * kMillisecond, nullptr, timers);
  ASSERT_TRUE(WaitUntil([&] { return repeater->C().pending() >= 2; }));
  EXPECT_TRUE(repeater->C().TryTake());
  EXPECT_TRUE(repeater->C().TryTake());
  repeater->Stop();
}

TEST(RepeaterTest, PeriodOfZeroOrLessAlwaysHasATickAndArmsNoTimer) {
  for (model::Duration period : {model::Duration{0}, -5 * kSecond}) {
    SCOPED_TRACE(period);
    TimerQueue timers;
    auto repeater = StartRepeater(period, nullptr, timers);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(repeater->C().TryTake());
    EXPECT_EQ(timers.size(), 0u);
    // Back to a real period: the endless ticks leave no backlog behind.
    repeater->UpdateInterval(10 * kSecond);
    EXPECT_FALSE(repeater->C().TryTake());
    EXPECT_EQ(timers.size(), 1u);
    repeater->Stop();
  }
}

TEST(RepeaterTest, StopDiscardsWaitingTicksAndIsFinal) {
  TimerQueue timers;
  auto repeater = StartRepeater(10 * kMillisecond, nullptr, timers);
  ASSERT_TRUE(WaitUntil([&] { return repeater->C().pending() >= 2; }));
  repeater->Stop();
  EXPECT_EQ(repeater->C().pending(), 0u);
  EXPECT_FALSE(repeater->C().TryTake());
  EXPECT_TRUE(repeater->C().closed());
  EXPECT_EQ(timers.size(), 0u);
  repeater->UpdateInterval(1 * kMillisecond);  // ignored after Stop
  repeater->Stop();                            // a second Stop does nothing
  ASSERT_TRUE(DrainTimers(timers));
  EXPECT_EQ(timers.size(), 0u);
  EXPECT_EQ(repeater->C().pending(), 0u);
}

// Stops land at every point of an expiry; whatever was under way adds nothing after.
TEST(RepeaterTest, StopDuringExpiriesLeavesNothingBehind) {
  TimerQueue timers;
  std::vector<std::shared_ptr<Repeater>> repeaters;
  for (int i = 0; i < 100; ++i) repeaters.push_back(StartRepeater(kMillisecond, nullptr, timers));
  for (int i = 0; i < 100; ++i) {
    if (i % 3 == 0) std::this_thread::sleep_for(100us);
    repeaters[i]->Stop();
  }
  ASSERT_TRUE(DrainTimers(timers));
  EXPECT_EQ(timers.size(), 0u);
  for (auto& repeater : repeaters) EXPECT_EQ(repeater->C().pending(), 0u);
}

TEST(RepeaterTest, OwnerTimedExpiriesKeepTheScheduleATimerThreadWould) {
  auto repeater = Repeater::StartOwnerTimed(100 * kMillisecond, nullptr);
  const Clock::time_point due = *repeater->NextExpiry();
  EXPECT_GE(due - repeater->LastPop(), 100ms);
  repeater->ExpireDue(due - 1ms);  // not yet
  EXPECT_EQ(repeater->C().pending(), 0u);
  // Busy for two and a half periods past the expiry: three expiries fell due, each a
  // tick, and the next stays on their schedule.
  repeater->ExpireDue(due + 250ms);
  EXPECT_EQ(repeater->C().pending(), 3u);
  EXPECT_EQ(repeater->LastPop(), due + 200ms);
  EXPECT_EQ(*repeater->NextExpiry(), due + 300ms);
  repeater->ExpireDue(due + 250ms);  // nothing more is due
  EXPECT_EQ(repeater->C().pending(), 3u);

  repeater->UpdateInterval(0);  // always ready: nothing to wait for
  EXPECT_FALSE(repeater->NextExpiry().has_value());
  repeater->UpdateInterval(10 * kSecond);
  ASSERT_TRUE(repeater->NextExpiry().has_value());
  repeater->Stop();
  EXPECT_FALSE(repeater->NextExpiry().has_value());
  repeater->ExpireDue(Clock::now() + 1h);
  EXPECT_EQ(repeater->C().pending(), 0u);
}

TEST(RepeaterTest, DroppedWithoutStopLeavesNoTimer) {
  TimerQueue timers;
  StartRepeater(10 * kSecond, nullptr, timers).reset();
  EXPECT_EQ(timers.size(), 0u);
}

}  // namespace
}  // namespace taviro::scheduling
