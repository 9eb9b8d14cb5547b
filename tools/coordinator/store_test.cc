#include "tools/coordinator/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/duration_text.h"
#include "tools/coordinator/store_test_backends.h"

namespace taviro::coordinator_server {
namespace {

model::Time At(int64_t unix_seconds, int32_t nanos = 0) {
  return model::Time::FromUnixNanos(unix_seconds * model::kSecond + nanos);
}

model::Uuid UuidN(int n) {
  model::Uuid id;
  id.bytes[15] = static_cast<uint8_t>(n);
  id.bytes[0] = 0x42;
  return id;
}

class StoreTest : public ::testing::TestWithParam<testing::StoreBackend> {
 protected:
  void SetUp() override {
    util::Status s = GetParam().make(&db_);
    if (s.IsNotFound()) GTEST_SKIP() << GetParam().name << " is not available";
    ASSERT_TRUE(s.ok()) << s.message();
    Reopen();
  }
  void TearDown() override {
    if (store_) store_->Close();
    store_.reset();
    db_.reset();
  }
  void Reopen() {
    if (store_) store_->Close();
    util::Status s = OpenStore(db_->location(), &store_);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  model::CheckResult Result(int id, int64_t seconds, model::CheckStatus status, int check = 1) {
    model::CheckResult r;
    r.subject_check = {subject_.id, UuidN(100 + check)};
    r.id = UuidN(id);
    r.time = At(seconds, 250);
    r.status = status;
    return r;
  }
  void Add(const model::CheckResult& r, bool expect_inserted = true, int64_t received = 1) {
    bool inserted = !expect_inserted;
    util::Status s = store_->AddResult(r, At(received), &inserted);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(inserted, expect_inserted);
  }

  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<Store> store_;
  Subject subject_;
};

TEST_P(StoreTest, SubjectKeepsItsIdAndTracksRoleChangesAcrossReopen) {
  ASSERT_TRUE(store_->RegisterSubject("web01", {"default", "web"}, At(1000), &subject_).ok());
  EXPECT_FALSE(subject_.id.IsNil());
  EXPECT_EQ(subject_.modified, At(1000));

  Subject again;
  ASSERT_TRUE(store_->RegisterSubject("web01", {"default", "web"}, At(2000), &again).ok());
  EXPECT_EQ(again.id, subject_.id);
  EXPECT_TRUE(again.modified.SameInstant(At(1000)));  // same roles: nothing changed

  Reopen();
  ASSERT_TRUE(store_->RegisterSubject("web01", {"db"}, At(3000), &again).ok());
  EXPECT_EQ(again.id, subject_.id);
  EXPECT_TRUE(again.registered.SameInstant(At(1000)));
  EXPECT_TRUE(again.modified.SameInstant(At(3000)));

  Subject found;
  ASSERT_TRUE(store_->FindSubjectById(subject_.id, &found).ok());
  EXPECT_EQ(found.name, "web01");
  EXPECT_EQ(found.roles, std::vector<std::string>{"db"});
  EXPECT_TRUE(store_->FindSubject("web02", &found).IsNotFound());
  EXPECT_TRUE(store_->FindSubjectById(UuidN(9), &found).IsNotFound());
}

TEST_P(StoreTest, ANameRegisteredFromManyThreadsAtOnceGetsOneId) {
  // First contacts of one name racing (an agent retrying, or two agents misconfigured
  // with one name), some with other roles: one subject, no failure.
  constexpr int kThreads = 8;
  std::vector<Subject> got(kThreads);
  std::vector<util::Status> results(kThreads);
  // Times made before the threads start: the C library's first use of the local zone
  // takes a lock of its own that ThreadSanitizer cannot see.
  std::vector<model::Time> times;
  for (int t = 0; t < kThreads; ++t) times.push_back(At(1000 + t));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> roles = {t % 2 == 0 ? "web" : "db"};
      results[t] = store_->RegisterSubject("web01", roles, times[t], &got[t]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(results[t].ok()) << results[t].message();
    EXPECT_EQ(got[t].id, got[0].id);
  }
  std::vector<Subject> all;
  ASSERT_TRUE(store_->ListSubjects(&all).ok());
  EXPECT_EQ(all.size(), 1u);
}

TEST_P(StoreTest, NamesAreDataNotSql) {
  const std::string name = "x'); DROP TABLE subjects; --";
  ASSERT_TRUE(store_->RegisterSubject(name, {"a'b"}, At(5), &subject_).ok());
  std::vector<Subject> all;
  ASSERT_TRUE(store_->ListSubjects(&all).ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, name);
  EXPECT_EQ(all[0].roles, std::vector<std::string>{"a'b"});
}

TEST_P(StoreTest, ResultsAreKeptOnceLatestByTimeAndSurviveReopen) {
  ASSERT_TRUE(store_->RegisterSubject("web01", {}, At(5), &subject_).ok());
  Add(Result(1, 1000, model::CheckStatus::kOk));
  Add(Result(2, 1010, model::CheckStatus::kCritical), true, 1500);
  Add(Result(3, 1005, model::CheckStatus::kWarning), true, 1600);  // arrives late, is older
  model::CheckResult replay = Result(2, 1200, model::CheckStatus::kOk);
  Add(replay, /*expect_inserted=*/false);  // same ID: first one kept

  Reopen();
  std::optional<StoredResult> latest;
  ASSERT_TRUE(store_->LatestResult(subject_.id, UuidN(101), &latest).ok());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, UuidN(2));
  EXPECT_EQ(latest->status, model::CheckStatus::kCritical);
  EXPECT_TRUE(latest->time.SameInstant(At(1010, 250)));
  EXPECT_TRUE(latest->received.SameInstant(At(1500)));  // its own, not the last arrival's

  ASSERT_TRUE(store_->LatestResult(subject_.id, UuidN(102), &latest).ok());
  EXPECT_FALSE(latest.has_value());
}

TEST_P(StoreTest, StripCountsPerBucketWithWorstStatus) {
  ASSERT_TRUE(store_->RegisterSubject("web01", {}, At(5), &subject_).ok());
  Add(Result(1, 5999, model::CheckStatus::kCritical));     // before the window
  Add(Result(2, 6000, model::CheckStatus::kOk));           // bucket 0
  Add(Result(3, 6059, model::CheckStatus::kWarning));      // bucket 0
  Add(Result(4, 6060, model::CheckStatus::kOk));           // bucket 1
  Add(Result(5, 6125, model::CheckStatus::kFailed));       // bucket 2
  Add(Result(6, 6130, model::CheckStatus::kWarning));      // bucket 2
  Add(Result(7, 6180, model::CheckStatus::kCritical));     // after the window
  Add(Result(8, 6010, model::CheckStatus::kCritical, 2));  // another check

  std::vector<StripBucket> strip;
  ASSERT_TRUE(store_->Strip(subject_.id, UuidN(101), 6000, 60, 3, &strip).ok());
  ASSERT_EQ(strip.size(), 3u);
  EXPECT_EQ(strip[0].count, 2);
  EXPECT_EQ(strip[0].worst, model::CheckStatus::kWarning);
  EXPECT_EQ(strip[1].count, 1);
  EXPECT_EQ(strip[1].worst, model::CheckStatus::kOk);
  EXPECT_EQ(strip[2].count, 2);
  EXPECT_EQ(strip[2].worst, model::CheckStatus::kFailed);
}

TEST_P(StoreTest, ConcurrentPostsStoreEachIdOnceAndAnswerEachPoster) {
  ASSERT_TRUE(store_->RegisterSubject("web01", {}, At(5), &subject_).ok());
  // Every thread posts the same 100 IDs (as agents resending to several Coordinators do):
  // each ID is reported new exactly once, and every result is there afterwards.
  constexpr int kThreads = 8, kIds = 100;
  std::atomic<int> inserted_total{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        int id = (i + t * 13) % kIds;
        model::CheckResult r = Result(id, 1000 + id, model::CheckStatus::kOk);
        r.id.bytes[14] = 7;
        bool inserted = false;
        if (!store_->AddResult(r, At(1), &inserted).ok()) ++failures;
        if (inserted) ++inserted_total;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(inserted_total.load(), kIds);
  std::vector<StripBucket> strip;
  ASSERT_TRUE(store_->Strip(subject_.id, UuidN(101), 1000, 50, 2, &strip).ok());
  EXPECT_EQ(strip[0].count + strip[1].count, kIds);
}

TEST_P(StoreTest, RemovesResultsReceivedBeforeTheCutoffInSmallBatches) {
  ASSERT_TRUE(store_->RegisterSubject("web01", {}, At(5), &subject_).ok());
  for (int i = 0; i < 25; ++i) {
    bool inserted = false;
    // Received at 100..124 s; result times run the other way, so only arrival counts.
    ASSERT_TRUE(
        store_->AddResult(Result(i, 5000 - i, model::CheckStatus::kOk), At(100 + i), &inserted)
            .ok());
  }
  int removed = -1, total = 0;
  do {
    ASSERT_TRUE(store_->RemoveResultsReceivedBefore(At(120), 4, &removed).ok());
    EXPECT_LE(removed, 4);
    total += removed;
  } while (removed > 0);
  EXPECT_EQ(total, 20);
  std::vector<StripBucket> strip;
  ASSERT_TRUE(store_->Strip(subject_.id, UuidN(101), 4900, 200, 1, &strip).ok());
  EXPECT_EQ(strip[0].count, 5);
  // The latest result (the one with the latest time, received first) is gone from the
  // results but still tells what the check last said and when it arrived.
  std::optional<StoredResult> latest;
  ASSERT_TRUE(store_->LatestResult(subject_.id, UuidN(101), &latest).ok());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, UuidN(0));
  EXPECT_TRUE(latest->received.SameInstant(At(100)));
}

TEST_P(StoreTest, LatestOfEveryCheckIsTheNewestByTimeWhateverTheOrderOfArrival) {
  ASSERT_TRUE(store_->RegisterSubject("web01", {}, At(5), &subject_).ok());
  Subject other;
  ASSERT_TRUE(store_->RegisterSubject("web02", {}, At(5), &other).ok());
  // Threads post the results of three checks of two subjects in shuffled order, so that
  // group commits hold several results of one check, older ones after newer ones.
  constexpr int kThreads = 6, kPerThread = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int n = (i * 7 + t * 11) % kPerThread + t * kPerThread;  // 0..179, each once
        model::CheckResult r = Result(n, 1000 + n, model::CheckStatus::kOk, 1 + n % 3);
        r.id.bytes[14] = 9;
        if (n % 2 == 1) r.subject_check.subject_id = other.id;
        if (n == 179) r.status = model::CheckStatus::kCritical;
        bool inserted = false;
        if (!store_->AddResult(r, At(2000 + n), &inserted).ok() || !inserted) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(failures.load(), 0);
  // A repeated ID with a later time and an equal time do not replace the latest.
  model::CheckResult repeat = Result(179, 9000, model::CheckStatus::kOk, 3);
  repeat.id.bytes[14] = 9;
  repeat.subject_check.subject_id = other.id;
  Add(repeat, /*expect_inserted=*/false);
  model::CheckResult same_time = Result(250, 1000 + 179, model::CheckStatus::kOk, 3);
  same_time.subject_check.subject_id = other.id;
  Add(same_time);

  std::vector<StoredResult> all;
  ASSERT_TRUE(store_->LatestResults(&all).ok());
  ASSERT_EQ(all.size(), 6u);  // two subjects x three checks
  for (const StoredResult& latest : all) {
    // The newest n of this subject and check: the largest below 180 with its parity and
    // remainder by 3 (n % 6 gives both).
    const bool odd = latest.subject_check.subject_id == other.id;
    const int check = latest.subject_check.check_id.bytes[15] - 100;
    int newest = 179;
    while (newest % 2 != (odd ? 1 : 0) || 1 + newest % 3 != check) --newest;
    EXPECT_EQ(latest.id.bytes[15], newest) << latest.subject_check.String();
    EXPECT_TRUE(latest.time.SameInstant(At(1000 + newest, 250)));
    EXPECT_TRUE(latest.received.SameInstant(At(2000 + newest)));
    std::optional<StoredResult> one;
    ASSERT_TRUE(
        store_->LatestResult(latest.subject_check.subject_id, latest.subject_check.check_id, &one)
            .ok());
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->id, latest.id);
    EXPECT_EQ(one->status, newest == 179 ? model::CheckStatus::kCritical : model::CheckStatus::kOk);
  }
}

TEST_P(StoreTest, UpgradeFillsTheLatestResultsFromThoseStoredBefore) {
  ASSERT_TRUE(store_->RegisterSubject("web01", {}, At(5), &subject_).ok());
  Add(Result(1, 1000, model::CheckStatus::kOk), true, 10);
  Add(Result(2, 1010, model::CheckStatus::kWarning), true, 11);
  Add(Result(3, 1005, model::CheckStatus::kCritical), true, 12);
  Add(Result(4, 1000, model::CheckStatus::kFailed, 2), true, 13);
  store_->Close();
  // The database as the version before the table of latest results left it.
  const bool sqlite = GetParam().name == "SQLite";
  ASSERT_TRUE(db_->Execute(sqlite ? "DROP TABLE latest_results; PRAGMA user_version=2;"
                                  : "DROP TABLE latest_results; "
                                    "DELETE FROM taviro_migrations WHERE version = 2;")
                  .ok());
  Reopen();
  std::vector<StoredResult> all;
  ASSERT_TRUE(store_->LatestResults(&all).ok());
  ASSERT_EQ(all.size(), 2u);
  std::optional<StoredResult> latest;
  ASSERT_TRUE(store_->LatestResult(subject_.id, UuidN(101), &latest).ok());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, UuidN(2));
  EXPECT_EQ(latest->status, model::CheckStatus::kWarning);
  EXPECT_TRUE(latest->received.SameInstant(At(11)));
  ASSERT_TRUE(store_->LatestResult(subject_.id, UuidN(102), &latest).ok());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, UuidN(4));
  // Stored after the upgrade: kept up to date as before.
  Add(Result(5, 1020, model::CheckStatus::kOk));
  ASSERT_TRUE(store_->LatestResult(subject_.id, UuidN(101), &latest).ok());
  EXPECT_EQ(latest->id, UuidN(5));
}

TEST_P(StoreTest, FirstLoadOfAConfigurationIsKeptAcrossReopen) {
  model::Time first;
  ASSERT_TRUE(store_->FirstLoaded("digest-a", At(1000), &first).ok());
  EXPECT_TRUE(first.SameInstant(At(1000)));
  Reopen();
  ASSERT_TRUE(store_->FirstLoaded("digest-a", At(2000), &first).ok());
  EXPECT_TRUE(first.SameInstant(At(1000)));
  ASSERT_TRUE(store_->FirstLoaded("digest-b", At(3000), &first).ok());
  EXPECT_TRUE(first.SameInstant(At(3000)));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(testing::StoreBackends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace taviro::coordinator_server
