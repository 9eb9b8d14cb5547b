/*
 * Tests Retention against a test database. Thirty results of one subject share the same result
 * time but differ in arrival time. A Retention with a one-day age must remove the 20 that arrived
 * two days ago, and Stop must return quickly even though the next round is an hour away.
 */
#include "tools/coordinator/retention.h"

#include <gtest/gtest.h>

#include <thread>

#include "model/duration_text.h"
#include "tools/coordinator/store_test_backends.h"

namespace taviro::coordinator_server {
namespace {

TEST(RetentionTest, RemovesOnlyOldResultsAndStopsPromptly) {
  testing::SqliteTestDatabase db;
  std::unique_ptr<Store> store;
  ASSERT_TRUE(OpenStore(db.location(), &store).ok());
  Subject subject;
  ASSERT_TRUE(store->RegisterSubject("web01", {}, model::Time::Now(), &subject).ok());
  model::Time now = model::Time::Now();
  auto received_ago = [&](int64_t seconds) {
    return model::Time::FromUnixNanos((now.unix_seconds - seconds) * model::kSecond);
  };
  for (int i = 0; i < 30; ++i) {
    model::CheckResult r;
    r.subject_check = {subject.id, subject.id};
    r.id = model::NewTimeUuid();
    r.time = now;
    bool inserted = false;
    // Two thirds arrived two days ago, the rest an hour ago.
    ASSERT_TRUE(store->AddResult(r, received_ago(i < 20 ? 2 * 86400 : 3600), &inserted).ok());
  }
  auto count = [&] {
    std::vector<StripBucket> strip;
    EXPECT_TRUE(store->Strip(subject.id, subject.id, now.unix_seconds, 1, 1, &strip).ok());
    // Every result carries `now` as its own time, so the single one-second bucket at `now` holds
    // every result still stored; -1 marks an empty strip.
    return strip.empty() ? -1 : strip[0].count;
  };

  // A period far longer than the test: the first round runs at once, in batches of 7.
  Retention retention(store.get(), std::chrono::hours(24), std::chrono::hours(1), 7);
  ASSERT_TRUE(retention.Start().ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls, because the removal runs on the retention thread: 20 results in batches of 7 take three
  // batches, with 20 ms pauses between them.
  while (count() != 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count(), 10);
  auto start = std::chrono::steady_clock::now();
  retention.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace taviro::coordinator_server
