#include "scheduling/check_worker.h"

#include <gtest/gtest.h>

#include "scheduling/test_support.h"
#include "util/logging.h"
#include "util/thread.h"

namespace taviro::scheduling {
namespace {

using namespace testing;
using HandOver = CheckInbox::HandOver;

CheckConfig Active(model::Check check, uint8_t subject = 7,
                   std::vector<std::string> coordinators = {"http://c1", "http://c2"}) {
  return CheckConfig::Run(std::move(check), IdOf(subject), std::move(coordinators));
}

// Runs one worker on its own thread, with fakes for the check and the Coordinator.
class WorkerTest : public ::testing::Test {
 protected:
  void Start(CheckConfig initial) {
    ASSERT_TRUE(thread_.Start([this, initial] { RepeatCheck(initial, inbox_, context_); }).ok());
  }
  // Stops the worker (if it still runs) and waits for it and its posts.
  void TearDown() override {
    inbox_->Send(CheckConfig::Stop(), Deadline());
    thread_.Join();
    EXPECT_TRUE(poster_.WaitUntilIdle(Deadline()));
  }
  HandOver Send(CheckConfig record) { return inbox_->Send(std::move(record), Deadline()); }
  // Index of the first message equal to `text`, or -1.
  int IndexOf(const std::string& text) {
    auto messages = log_.Messages();
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i] == text) return static_cast<int>(i);
    }
    return -1;
  }

  util::LogCapture log_;
  std::shared_ptr<FakeRunner> runner_ = FakeRunner::Make();
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  ResultPoster poster_{sender_, FastPoster()};
  WorkerContext context_{runner_->AsRunner(runner_), poster_};
  std::shared_ptr<CheckInbox> inbox_ = std::make_shared<CheckInbox>();
  util::Thread thread_;
};

TEST_F(WorkerTest, FirstRunAtOnceKindWithoutHandlerPostsStatusNone) {
  Start(Active(MakeCheck(1, "agent-down", 60, static_cast<model::CheckType>(99))));
  ASSERT_TRUE(WaitUntil([&] { return sender_->count() == 1; }));
  FakeSender::Sent sent = sender_->sent()[0];
  EXPECT_EQ(sent.endpoints, (std::vector<std::string>{"http://c1", "http://c2"}));
  EXPECT_EQ(sent.result.subject_check.subject_id, IdOf(7));
  EXPECT_EQ(sent.result.subject_check.check_id, IdOf(1));
  EXPECT_EQ(sent.result.status, model::CheckStatus::kNone);
  EXPECT_FALSE(sent.result.id.IsNil());
  EXPECT_FALSE(sent.result.time.IsZero());
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Recorded agent-down result 0"); }));
  int every = IndexOf("Executing check agent-down every 1m0s");
  int run = IndexOf("Executing check agent-down");
  ASSERT_GE(every, 0);
  EXPECT_GT(run, every);
}

TEST_F(WorkerTest, HandlerErrorLogsItsTextAloneAndPostsNothing) {
  Start(Active(MakeCheck(1, "broken", 60, model::CheckType::kExec, {{"error", "exit status 3"}})));
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("exit status 3"); }));
  // The worker takes a record only between runs, so the run has ended here.
  ASSERT_EQ(Send(Active(MakeCheck(1, "broken", 60))), HandOver::kTaken);
  EXPECT_TRUE(poster_.WaitUntilIdle(Deadline()));
  EXPECT_EQ(sender_->count(), 0u);
  EXPECT_EQ(IndexOf("exit status 3"), IndexOf("Executing check broken") + 1);
}

TEST_F(WorkerTest, PeriodShowsAsADurationAndZeroOrLessRunsBackToBack) {
  struct Row {
    int32_t interval;
    const char* text;
  } rows[] = {{30, "30s"}, {0, "0s"}, {-5, "-5s"}, {7200, "2h0m0s"}};
  log_.set_echo(false);  // the back-to-back rows log a lot
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto inbox = std::make_shared<CheckInbox>();
    util::Thread worker;
    size_t runs_before = runner_->count();
    CheckConfig config = Active(MakeCheck(1, "p", row.interval));
    ASSERT_TRUE(worker.Start([&, config] { RepeatCheck(config, inbox, context_); }).ok());
    EXPECT_TRUE(
        WaitUntil([&] { return log_.Has(std::string("Executing check p every ") + row.text); }));
    if (row.interval <= 0) {
      EXPECT_TRUE(WaitUntil([&] { return runner_->count() >= runs_before + 5; }));
    }
    EXPECT_EQ(inbox->Send(CheckConfig::Stop(), Deadline()), HandOver::kTaken);
    worker.Join();
  }
}

TEST_F(WorkerTest, UpdateTakesEffectWithoutARunThenAPassedShorterPeriodRunsAtOnce) {
  Start(Active(MakeCheck(1, "before", 60, model::CheckType::kExec, {{"k", "1"}})));
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() == 1; }));
  Clock::time_point first_run = Clock::now();
  ASSERT_EQ(Send(Active(MakeCheck(1, "after", 60, model::CheckType::kPort, {{"k", "2"}}), 8)),
            HandOver::kTaken);
  // A second hand-over is taken only after the first was handled: still no run.
  ASSERT_EQ(Send(Active(MakeCheck(1, "after", 60, model::CheckType::kPort, {{"k", "2"}}), 8)),
            HandOver::kTaken);
  EXPECT_EQ(runner_->count(), 1u);

  // Setup: let one second pass since the first run, then shorten the period to it.
  std::this_thread::sleep_until(first_run + 1100ms);
  ASSERT_EQ(Send(Active(MakeCheck(1, "after", 1, model::CheckType::kPort, {{"k", "2"}}), 8)),
            HandOver::kTaken);
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() >= 2; }));
  FakeRunner::Run second = runner_->runs()[1];
  EXPECT_EQ(second.name, "after");
  EXPECT_EQ(second.type, model::CheckType::kPort);
  EXPECT_EQ(second.params, (model::Parameters{{"k", "2"}}));
  ASSERT_TRUE(WaitUntil([&] { return sender_->count() >= 2; }));
  EXPECT_EQ(sender_->sent()[1].result.subject_check.subject_id, IdOf(8));
  EXPECT_TRUE(log_.Has("Executing check after"));
}

TEST_F(WorkerTest, StopLogsTheNameItRanUnderAndEnds) {
  Start(Active(MakeCheck(1, "old-name", 60)));
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() == 1; }));
  ASSERT_EQ(Send(CheckConfig::Stop()), HandOver::kTaken);
  thread_.Join();
  EXPECT_TRUE(log_.Has("Check old-name stopped."));
  EXPECT_EQ(Send(Active(MakeCheck(1, "late", 60))), HandOver::kClosed);
}

TEST_F(WorkerTest, StopOfferedDuringARunIsTakenWhenTheRunEnds) {
  // The first run blocks while the stop is offered.
  Start(Active(MakeCheck(1, "slow", 0, model::CheckType::kExec, {{"block", ""}})));
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() == 1; }));
  uint64_t ticket = inbox_->Offer(CheckConfig::Stop());
  runner_->gate.Open();
  EXPECT_EQ(inbox_->WaitTaken(ticket, Deadline()), HandOver::kTaken);
  thread_.Join();
  // Period zero: a tick is always waiting too, yet at most one more run comes first.
  EXPECT_LE(runner_->count(), 2u);
  EXPECT_TRUE(log_.Has("Check slow stopped."));
}

TEST_F(WorkerTest, ControlRecordsAreNotStarvedByATickThatIsAlwaysReady) {
  log_.set_echo(false);
  Start(Active(MakeCheck(1, "busy", 0)));
  size_t last = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Send(Active(MakeCheck(1, "busy", 0))), HandOver::kTaken);
    size_t runs = runner_->count();
    // Between two updates the tick got its turn as well.
    if (i > 0) {
      EXPECT_GT(runs, last);
    }
    last = runs;
  }
}

}  // namespace
}  // namespace taviro::scheduling
