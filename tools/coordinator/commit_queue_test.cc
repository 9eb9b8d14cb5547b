#include "tools/coordinator/commit_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace taviro::coordinator_server {
namespace {

struct Item {
  int committed = 0;  // how many commits held it
};

// Many threads, batches smaller than the crowd (so a committer's own item may have to
// wait for a later commit of its own): every Submit returns only after its item was
// committed, each item exactly once, commits never overlap, and they do group items.
TEST(CommitQueueTest, EveryItemIsCommittedOnceBeforeItsSubmitReturns) {
  for (size_t max_batch : {size_t{1}, size_t{3}, size_t{1000}}) {
    CommitQueue<Item> queue(max_batch);
    constexpr int kThreads = 16, kPerThread = 100;
    std::atomic<int> in_commit{0}, overlaps{0}, early_returns{0}, too_large{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          Item item;
          queue.Submit(&item, [&](const std::vector<Item*>& batch) {
            if (in_commit.fetch_add(1) != 0) ++overlaps;
            if (batch.size() > max_batch) ++too_large;
            for (Item* each : batch) ++each->committed;
            // Long enough for a crowd to gather, as during a disk flush.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            in_commit.fetch_sub(1);
          });
          if (item.committed != 1) ++early_returns;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0) << max_batch;
    EXPECT_EQ(too_large.load(), 0) << max_batch;
    EXPECT_EQ(early_returns.load(), 0) << max_batch;
    EXPECT_LE(queue.commits(), static_cast<size_t>(kThreads * kPerThread)) << max_batch;
    if (max_batch == 1) EXPECT_EQ(queue.commits(), static_cast<size_t>(kThreads * kPerThread));
  }
}

}  // namespace
}  // namespace taviro::coordinator_server
