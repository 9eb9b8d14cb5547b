#include "scheduling/result_poster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "scheduling/test_support.h"
#include "util/logging.h"
#include "util/mutex.h"

namespace taviro::scheduling {
namespace {

// What the Coordinator client returns when no Coordinator of the list answered.
util::Status AllEndpointsFailed() {
  return util::Status::Unavailable("All endpoints failed. See log for individual errors.");
}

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
    PostOutcome Send(const std::vector<std::string>& endpoints, const model::CheckResult& result,
                     bool quiet) override {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return FakeSender::Send(endpoints, result, quiet);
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
  // Tells when the pool, and so its last thread, is gone: the pool holds the sender.
  struct LastSender : FakeSender {
    explicit LastSender(std::promise<void>* gone) : FakeSender(/*block=*/true), gone(gone) {}
    ~LastSender() override { gone->set_value(); }
    std::promise<void>* gone;
  };
  std::promise<void> gone;
  auto sender = std::make_shared<LastSender>(&gone);
  FakeSender* watch = sender.get();
  ResultPoster(std::move(sender), FastPoster()).Post(Result("x"));  // the only handle is gone
  ASSERT_TRUE(WaitUntil([&] { return watch->in_progress() == 1; }));
  watch->gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return log.Has("Recorded x result 1"); }));
  EXPECT_EQ(gone.get_future().wait_for(kLimit), std::future_status::ready);
}

// Fast retry pacing for tests.
ResultPoster::Options Retrying() {
  ResultPoster::Options options = FastPoster();
  options.retry_min = 20ms;
  options.retry_max = 80ms;
  options.summary_every = 100ms;
  return options;
}

PostOutcome Unreachable() {
  return PostOutcome::Passing(AllEndpointsFailed(), "http://a => refused");
}

TEST(ResultPosterRetryTest, WhatAFailedPostLeadsTo) {
  struct Row {
    const char* what;
    bool granted;
    bool may_pass;
    size_t posts;                    // attempts made in all
    std::vector<std::string> lines;  // the log, exactly
  } rows[] = {
      {"no grant: one attempt, as always",
       false,
       true,
       1,
       {"All endpoints failed. See log for individual errors."}},
      {"a final answer is not retried",
       true,
       false,
       1,
       {"All endpoints failed. See log for individual errors."}},
      {"a failure that may pass is held and sent again",
       true,
       true,
       2,
       {"All endpoints failed. See log for individual errors.",
        "Delivered 1 held results to Coordinators, the oldest "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    util::LogCapture log;
    auto sender = std::make_shared<FakeSender>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    sender->Answer([&row, failed](const model::CheckResult&, bool) {
      if (failed->exchange(true)) return PostOutcome{};
      return row.may_pass ? Unreachable() : PostOutcome::Final(AllEndpointsFailed());
    });
    ResultPoster poster(sender, Retrying());
    poster.SetRetryGranted(row.granted);
    poster.Post(Result("disk"));
    ASSERT_TRUE(poster.WaitUntilIdle(Deadline()));
    ASSERT_TRUE(WaitUntil([&] { return log.Messages().size() >= row.lines.size(); }));
    std::this_thread::sleep_for(100ms);  // room for a retry that must not come
    std::vector<FakeSender::Sent> sent = sender->sent();
    ASSERT_EQ(sent.size(), row.posts);
    std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(messages.size(), row.lines.size());
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(messages[i].starts_with(row.lines[i]));
    if (row.posts == 2) {
      EXPECT_FALSE(sent[0].quiet);
      EXPECT_TRUE(sent[1].quiet);  // a retry logs only through the poster's own lines
      EXPECT_EQ(sent[1].result.id, sent[0].result.id);
      EXPECT_EQ(sent[1].result.time, sent[0].result.time);
    }
  }
}

TEST(ResultPosterRetryTest, AnOutageSendsOneProbeAtATimeThenDrainsEverything) {
  util::LogCapture log;
  log.set_echo(false);
  auto sender = std::make_shared<FakeSender>();
  std::atomic<bool> up{false};
  // Counts only posts that succeed: a probe still under way when the Coordinators come
  // back may fail and be sent again, which is no second delivery.
  util::Mutex delivered_mu;
  std::multiset<uint8_t> delivered;
  sender->Answer([&](const model::CheckResult& result, bool) -> PostOutcome {
    if (!up) return Unreachable();
    util::MutexLock lock(delivered_mu);
    delivered.insert(result.subject_check.check_id.bytes[15]);
    return PostOutcome{};
  });
  ResultPoster poster(sender, Retrying());
  poster.SetRetryGranted(true);
  poster.Post(Result("first", model::CheckStatus::kOk, 0));
  ASSERT_TRUE(WaitUntil([&] { return poster.held() == 1; }));
  // During the outage fresh results join the held ones without an attempt of their own.
  for (uint8_t i = 1; i <= 50; ++i) poster.Post(Result("r", model::CheckStatus::kOk, i));
  ASSERT_TRUE(WaitUntil([&] { return log.CountContaining("Holding ") >= 2; }));
  EXPECT_EQ(sender->max_in_progress(), 1);
  std::vector<FakeSender::Sent> during = sender->sent();
  for (size_t i = 1; i < during.size(); ++i) EXPECT_TRUE(during[i].quiet);
  EXPECT_EQ(log.CountContaining("All endpoints failed."), 1);  // the first failure only
  EXPECT_TRUE(
      log.Messages().back().starts_with("Holding 51 results for Coordinators, next try in "));
  EXPECT_NE(log.Messages().back().find(", last error: http://a => refused"), std::string::npos);

  up = true;
  ASSERT_TRUE(poster.WaitUntilIdle(Deadline()));
  {
    util::MutexLock lock(delivered_mu);
    EXPECT_EQ(delivered.size(), 51u);  // each once
    EXPECT_EQ(std::set<uint8_t>(delivered.begin(), delivered.end()).size(), 51u);
  }
  EXPECT_TRUE(WaitUntil([&] { return log.CountContaining("Delivered 51 held results") == 1; }));
  EXPECT_TRUE(poster.WaitUntilIdle(Deadline()));
}

TEST(ResultPosterRetryTest, RetryAfterSetsTheNextTry) {
  util::LogCapture log;
  log.set_echo(false);
  auto sender = std::make_shared<FakeSender>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  sender->Answer([calls](const model::CheckResult&, bool) {
    if ((*calls)++ > 0) return PostOutcome{};
    return PostOutcome::Passing(AllEndpointsFailed(), "503", std::chrono::seconds(1));
  });
  ResultPoster poster(sender, Retrying());
  poster.SetRetryGranted(true);
  poster.Post(Result("paced"));
  ASSERT_TRUE(WaitUntil([&] { return sender->count() == 2; }));
  std::vector<FakeSender::Sent> sent = sender->sent();
  EXPECT_GE(sent[1].at - sent[0].at, 1s);  // not the 20 to 80 ms of the backoff
  EXPECT_TRUE(poster.WaitUntilIdle(Deadline()));
}

TEST(ResultPosterRetryTest, HeldResultsShareTheBoundAndGoWithTheGrant) {
  util::LogCapture log;
  log.set_echo(false);
  auto sender = std::make_shared<FakeSender>();
  sender->Answer([](const model::CheckResult&, bool) { return Unreachable(); });
  ResultPoster::Options options = Retrying();
  options.max_waiting = 5;
  ResultPoster poster(sender, options);
  poster.SetRetryGranted(true);
  poster.Post(Result("first", model::CheckStatus::kOk, 0));
  ASSERT_TRUE(WaitUntil([&] { return poster.held() == 1; }));
  for (uint8_t i = 1; i <= 20; ++i)
    poster.Post(Result("r" + std::to_string(i), model::CheckStatus::kOk, i));
  EXPECT_LE(poster.waiting(), 5u);
  // One line for the first drop of the outage; the rest are counted in the summary.
  EXPECT_EQ(log.CountContaining("Dropped result of check "), 1);
  EXPECT_TRUE(WaitUntil([&] { return log.CountContaining("oldest dropped so far)") >= 1; }));

  poster.SetRetryGranted(false);
  EXPECT_EQ(poster.held(), 0u);
  EXPECT_EQ(log.CountContaining(" held results: the Coordinators no longer grant retries"), 1);
  EXPECT_TRUE(poster.WaitUntilIdle(Deadline()));  // a probe under way ends before the log goes
}

}  // namespace
}  // namespace taviro::scheduling
