/*
 * Tests CheckInbox from both sides: a sender that offers records with Send or Offer, and a worker
 * that takes them with Next or NextUntil. They check that a hand-over completes only once the
 * record is taken, that an untaken update is replaced but a stop is not, and that Close releases
 * senders. They also check that ticks of a TickQueue built on the inbox's WaitPoint and control
 * records take turns when both are ready.
 */
#include "scheduling/check_inbox.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "scheduling/test_support.h"

namespace taviro::scheduling {
namespace {

using namespace testing;
using Kind = CheckInbox::Event::Kind;
using HandOver = CheckInbox::HandOver;

// An active run record for check 1 named `name`, subject 9, with no coordinators; tests vary only
// the name.
CheckConfig Update(const std::string& name) {
  return CheckConfig::Run(MakeCheck(1, name), IdOf(9), {});
}

TEST(CheckInboxTest, SendCompletesOnlyWhenTheWorkerTakesTheRecord) {
  CheckInbox inbox;
  // Nobody takes it: the hand-over does not complete, and the record stays offered.
  EXPECT_EQ(inbox.Send(Update("a"), Clock::now() + 20ms), HandOver::kTimedOut);
  EXPECT_TRUE(inbox.HasOffer());
  CheckInbox::Event event = inbox.Next(nullptr);
  EXPECT_EQ(event.kind, Kind::kControl);
  EXPECT_EQ(event.record.check->name, "a");
  EXPECT_FALSE(inbox.HasOffer());

  // A sender on another thread returns once the worker has taken its record.
  std::atomic<int> result{-1};
  // This Send has no deadline, so it returns only after the Next on this thread has taken "b".
  std::thread sender([&] { result = static_cast<int>(inbox.Send(Update("b"))); });
  event = inbox.Next(nullptr);
  sender.join();
  EXPECT_EQ(event.record.check->name, "b");
  EXPECT_EQ(result, static_cast<int>(HandOver::kTaken));
}

TEST(CheckInboxTest, ALaterOfferReplacesAnUntakenUpdateButNeverAStop) {
  CheckInbox inbox;
  inbox.Offer(Update("old"));
  uint64_t ticket = inbox.Offer(Update("new"));
  uint64_t stop = inbox.Offer(CheckConfig::Stop());
  // Once a stop is offered, a later Offer returns the stop's ticket instead of a new one, and the
  // stop stays the offered record.
  EXPECT_EQ(inbox.Offer(Update("after stop")), stop);
  EXPECT_GT(stop, ticket);
  CheckInbox::Event event = inbox.Next(nullptr);
  EXPECT_FALSE(event.record.active);
  // The record is already taken, so a deadline in the past still yields kTaken.
  EXPECT_EQ(inbox.WaitTaken(stop, Clock::now()), HandOver::kTaken);
}

TEST(CheckInboxTest, ClosedInboxRefusesAndReleasesSenders) {
  CheckInbox inbox;
  uint64_t ticket = inbox.Offer(Update("a"));
  inbox.Close();
  // Closing with an offer pending makes both the waiting hand-over and any later Send report
  // kClosed.
  EXPECT_EQ(inbox.WaitTaken(ticket, Deadline()), HandOver::kClosed);
  EXPECT_EQ(inbox.Send(Update("b"), Deadline()), HandOver::kClosed);
  EXPECT_FALSE(inbox.HasOffer());
}

TEST(CheckInboxTest, WhenTickAndRecordAreBothReadyNeitherWinsAlways) {
  CheckInbox inbox;
  TickQueue ticks(inbox.wait_point());
  std::set<std::pair<Kind, Kind>> orders;
  // Each round readies a tick and a record together; over ten rounds both orders must appear.
  for (int round = 0; round < 10; ++round) {
    ticks.Add();
    inbox.Offer(Update("r"));
    Kind first = inbox.Next(&ticks).kind;
    Kind second = inbox.Next(&ticks).kind;
    EXPECT_NE(first, second);  // one of each
    orders.emplace(first, second);
  }
  EXPECT_EQ(orders.size(), 2u);
  EXPECT_EQ(ticks.pending(), 0u);

  // A tick that is always ready does not starve control records either.
  ticks.SetAlwaysReady(true);
  for (int round = 0; round < 10; ++round) {
    inbox.Offer(Update("r"));
    bool got_control = false;
    for (int i = 0; i < 2 && !got_control; ++i)
      got_control = inbox.Next(&ticks).kind == Kind::kControl;
    EXPECT_TRUE(got_control);
  }
}

TEST(CheckInboxTest, WorkerWakesForATickAddedWhileItWaits) {
  CheckInbox inbox;
  TickQueue ticks(inbox.wait_point());
  std::thread producer([&] {
    // The sleep lets Next start waiting first, so the tick must wake it through the shared
    // WaitPoint.
    std::this_thread::sleep_for(5ms);
    ticks.Add();
  });
  EXPECT_EQ(inbox.Next(&ticks).kind, Kind::kTick);
  producer.join();
}

TEST(CheckInboxTest, NextUntilReportsTheDeadlineOnlyWhenNothingCameFirst) {
  CheckInbox inbox;
  TickQueue ticks(inbox.wait_point());
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(inbox.NextUntil(&ticks, start + 20ms).kind, Kind::kDue);
  EXPECT_GE(Clock::now() - start, 20ms);
  // Whatever is ready is taken, even with the deadline already past.
  ticks.Add();
  EXPECT_EQ(inbox.NextUntil(&ticks, start).kind, Kind::kTick);
  // A fresh inbox numbers its first offer 1.
  EXPECT_EQ(inbox.Offer(CheckConfig::Stop()), 1u);
  EXPECT_EQ(inbox.NextUntil(&ticks, start).kind, Kind::kControl);
}

}  // namespace
}  // namespace taviro::scheduling
