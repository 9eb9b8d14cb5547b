/*
 * Tests SqliteStore on real database files in a temporary folder provided by SqliteTestDatabase.
 * Open must refuse a file that is not a database and a path whose folder does not exist. Under
 * many concurrent AddResult calls, the write-ahead log must start again rather than keep growing;
 * that test shortens the checkpoint period and restart threshold so the effect shows within a
 * short run.
 */
#include "tools/coordinator/sqlite_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tools/coordinator/store_test_backends.h"

namespace taviro::coordinator_server {
namespace {

TEST(SqliteStoreTest, OpenRefusesAFileThatIsNoDatabase) {
  testing::SqliteTestDatabase db;
  std::string junk = db.dir() + "/junk.db";
  // 4096 bytes of 'x' fill a whole page with no database header, so SQLite's own "not a database"
  // text reaches the returned status.
  std::ofstream(junk) << std::string(4096, 'x');
  SqliteStore store;
  util::Status s = store.Open(junk);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("not a database"), std::string::npos) << s.message();

  // The folder does not exist, so the database file cannot be created there.
  EXPECT_FALSE(store.Open(db.dir() + "/missing-folder/c.db").ok());
}

TEST(SqliteStoreTest, TheLogStartsAgainWhileCommitsKeepComing) {
  // Copies every 10 ms; the log starts again once it holds 32 pages.
  testing::SqliteTestDatabase db;
  // 32 pages of 4 KiB is 128 KiB, far below the 4 MiB ceiling checked at the end, so that ceiling
  // holds only if the log really starts again.
  SqliteStore store(SqliteCheckpoints{std::chrono::milliseconds(10), 32});
  ASSERT_TRUE(store.Open(db.location()).ok());
  Subject subject;
  ASSERT_TRUE(store.RegisterSubject("web01", {}, model::Time::Now(), &subject).ok());
  // Without a new start the log would keep every page of every commit: well over 8 MiB.
  constexpr int kThreads = 16, kPerThread = 100;
  std::atomic<int> failures{0};
  std::atomic<uintmax_t> largest_log{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        model::CheckResult r;
        // Fresh ids for every result, so each of the 1600 calls must report inserted.
        r.subject_check = {subject.id, model::NewTimeUuid()};
        r.id = model::NewTimeUuid();
        r.time = model::Time::Now();
        bool inserted = false;
        if (!store.AddResult(r, r.time, &inserted).ok() || !inserted) ++failures;
        std::error_code error;
        // Errors are ignored because the log file may be missing or being rewritten when sampled.
        uintmax_t size = std::filesystem::file_size(db.location() + "-wal", error);
        // Only thread 0 samples, so the compare and store on largest_log never race with another
        // writer.
        if (t == 0 && !error && size > largest_log) largest_log = size;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(largest_log.load(), 4u << 20) << "the log never started again";
  store.Close();
}

}  // namespace
}  // namespace taviro::coordinator_server
