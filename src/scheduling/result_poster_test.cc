#include "scheduling/result_poster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scheduling/test_support.h"
#include "util/logging.h"

namespace taviro::scheduling {
namespace {

using namespace testing;

PendingResult Result(const std::string& name, model::CheckStatus status = model::CheckStatus::kOk,
                     uint8_t check = 1) {
  model::CheckResult result;
  result.subject_check.check_id = IdOf(check);
  result.status = status;
  return PendingResult::Own(result, name, {"http://a"});
}

TEST(ResultPosterTest, LogsTheOutcomeOfEachPost) {
  struct Row {
    const char* error;
    model::CheckStatus status;
    const char* line;
  } rows[] = {
      {"", model::CheckStatus::kWarning, "Recorded disk result 2"},
      {"", model::CheckStatus::kFailed, "Recorded disk result -1"},
      {"", model::CheckStatus::kNone, "Recorded disk result 0"},
      {"All endpoints failed. See log for individual errors.", model::CheckStatus::kOk,
       "All endpoints failed. See log for individual errors."},
      {"No endpoints provided.", model::CheckStatus::kOk, "No endpoints provided."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    util::LogCapture log;
    auto sender = std::make_shared<FakeSender>(false, row.error);
    ResultPoster poster(sender, FastPoster());
    poster.Post(Result("disk", row.status));
    ASSERT_TRUE(poster.WaitUntilIdle(Deadline()));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{row.line});
    EXPECT_EQ(sender->count(), 1u);
  }
}

TEST(ResultPosterTest, AtMost64PostsInFlightAndIdleThreadsEnd) {
  util::LogCapture log;
  log.set_echo(false);
  auto sender = std::make_shared<FakeSender>(/*block=*/true);
  ResultPoster poster(sender, FastPoster());
  for (int i = 0; i < 100; ++i) poster.Post(Result("c" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return sender->in_progress() == 64; }));
  EXPECT_EQ(poster.threads(), 64u);
  EXPECT_EQ(poster.waiting(), 36u);
  sender->gate.Open();
  ASSERT_TRUE(poster.WaitUntilIdle(Deadline()));
  EXPECT_EQ(sender->count(), 100u);
  EXPECT_EQ(sender->max_in_progress(), 64);
  EXPECT_EQ(log.CountContaining("Recorded "), 100);
  // Nothing to do: every posting thread ends, and a later result starts one again.
  ASSERT_TRUE(poster.WaitUntilNoThreads(Deadline()));
  poster.Post(Result("later"));
  ASSERT_TRUE(poster.WaitUntilIdle(Deadline()));
  EXPECT_EQ(sender->count(), 101u);
  EXPECT_TRUE(poster.WaitUntilNoThreads(Deadline()));
}

TEST(ResultPosterTest, ThreadsGrowOnlyWhileResultsWaitUncovered) {
  util::LogCapture log;
  log.set_echo(false);
  // A burst that one thread drains in a few milliseconds starts few threads, not one
  // per result. Each post takes about as long as one to a live Coordinator.
  struct TimedSender : FakeSender {
    util::Status Send(const std::vector<std::string>& endpoints,
                      const model::CheckResult& result) override {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return FakeSender::Send(endpoints, result);
    }
  };
  auto fast = std::make_shared<TimedSender>();
  ResultPoster::Options lasting = FastPoster();
  lasting.idle_exit = std::chrono::milliseconds(2000);  // so that the threads can be counted
  ResultPoster burst(fast, lasting);
  for (int i = 0; i < 50; ++i) burst.Post(Result("b" + std::to_string(i)));
  ASSERT_TRUE(burst.WaitUntilIdle(Deadline()));
  EXPECT_EQ(fast->count(), 50u);
  EXPECT_LE(burst.threads(), 16u);

  // A result behind a post that hangs gets a thread of its own shortly, though no
  // further result arrives to start one.
  auto hung = std::make_shared<FakeSender>(/*block=*/true);
  ResultPoster poster(hung, FastPoster());
  poster.Post(Result("first"));
  ASSERT_TRUE(WaitUntil([&] { return hung->in_progress() == 1; }));
  poster.Post(Result("second"));
  EXPECT_TRUE(WaitUntil([&] { return hung->in_progress() == 2; }));
  EXPECT_EQ(poster.threads(), 2u);
  hung->gate.Open();
  ASSERT_TRUE(poster.WaitUntilIdle(Deadline()));
}

TEST(ResultPosterTest, FullQueueDropsTheOldestWaitingResult) {
  util::LogCapture log;
  auto sender = std::make_shared<FakeSender>(/*block=*/true);
  ResultPoster::Options options = FastPoster();
  options.max_in_flight = 1;
  options.max_waiting = 3;
  ResultPoster poster(sender, options);
  poster.Post(Result("r0", model::CheckStatus::kOk, 0));
  ASSERT_TRUE(WaitUntil([&] { return sender->in_progress() == 1; }));
  for (uint8_t i = 1; i <= 5; ++i)
    poster.Post(Result("r" + std::to_string(i), model::CheckStatus::kOk, i));
  EXPECT_EQ(poster.waiting(), 3u);
  EXPECT_EQ(log.CountContaining("Dropped result"), 2);
  EXPECT_TRUE(log.Has("Dropped result of check r1: 3 results waiting"));
  EXPECT_TRUE(log.Has("Dropped result of check r2: 3 results waiting"));
  sender->gate.Open();
  ASSERT_TRUE(poster.WaitUntilIdle(Deadline()));
  std::vector<uint8_t> order;
  for (const auto& sent : sender->sent())
    order.push_back(sent.result.subject_check.check_id.bytes[15]);
  EXPECT_EQ(order, (std::vector<uint8_t>{0, 3, 4, 5}));
  EXPECT_EQ(poster.threads(), 1u);  // never more than allowed
}

TEST(ResultPosterTest, PostingThreadsOutliveEveryHandle) {
  util::LogCapture log;
  auto sender = std::make_shared<FakeSender>(/*block=*/true);
  ResultPoster(sender, FastPoster()).Post(Result("x"));  // the only handle is gone at once
  ASSERT_TRUE(WaitUntil([&] { return sender->in_progress() == 1; }));
  sender->gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return log.Has("Recorded x result 1"); }));
}

}  // namespace
}  // namespace taviro::scheduling
