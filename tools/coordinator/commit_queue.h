#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::coordinator_server {

// Lets many threads share one commit. Each thread submits its item and waits; the first
// to find no commit in flight takes every item waiting (at most `max_batch`) and commits
// them together, while items that arrive meanwhile gather for the next commit. So one
// disk flush serves every item that arrived during the previous one, and no Submit
// returns before its own item was committed. Thread-safe.
//
// A finished commit wakes the threads of its batch and the one that will run the next
// commit, no others: with a hundred threads waiting, waking all of them after every
// commit cost more CPU than the commit.
template <typename Item>
class CommitQueue {
 public:
  explicit CommitQueue(size_t max_batch = 1000) : max_batch_(std::max<size_t>(max_batch, 1)) {}
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Returns once `commit(batch)` has run on a batch that holds `item`, on this thread or
  // another. `commit` records each item's outcome in the item itself; commits never
  // overlap, so it may use one connection without a lock of its own.
  template <typename Commit>
  void Submit(Item* item, Commit&& commit) {
    Waiter me{item};
    util::MutexLock lock(mu_);
    waiting_.push_back(&me);
    while (!me.done) {
      if (committing_) {
        lock.Wait(me.wake);
        continue;
      }
      committing_ = true;
      size_t n = std::min(waiting_.size(), max_batch_);
      std::vector<Waiter*> batch(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
      lock.Unlock();
      std::vector<Item*> items;
      items.reserve(batch.size());
      for (Waiter* waiter : batch) items.push_back(waiter->item);
      commit(items);
      lock.Lock();
      // Each waiter may return, and its Waiter go, as soon as the lock is free again:
      // touched only before that.
      for (Waiter* waiter : batch) {
        waiter->done = true;
        if (waiter != &me) waiter->wake.notify_one();
      }
      committing_ = false;
      ++commits_;
      // The oldest waiter runs the next commit (this thread does, when its own item
      // is still waiting, and so needs no wake-up).
      if (me.done && !waiting_.empty()) waiting_.front()->wake.notify_one();
    }
  }

  // How many commits ran so far (for figures and tests).
  size_t commits() const {
    util::MutexLock lock(mu_);
    return commits_;
  }

 private:
  struct Waiter {
    explicit Waiter(Item* i) : item(i) {}
    Item* item;
    bool done = false;             // guarded by mu_
    std::condition_variable wake;  // this waiter's thread alone waits on it
  };

  const size_t max_batch_;
  mutable util::Mutex mu_;
  std::deque<Waiter*> waiting_ GUARDED_BY(mu_);
  bool committing_ GUARDED_BY(mu_) = false;
  size_t commits_ GUARDED_BY(mu_) = 0;
};

}  // namespace taviro::coordinator_server
