#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::scheduling {

// The lock and condition variable one waiting party sleeps on. Queues that their owner
// waits on together (a worker's ticks and its control records) share one WaitPoint, so
// one wait covers both. The lock is held only for short bookkeeping, never across a wait
// for anything but the condition variable.
struct WaitPoint {
  util::Mutex mu;
  std::condition_variable cv;
};

// The tick queue `C` of a Repeater: ticks waiting to be taken, held as a count, so a
// backlog of any length costs nothing per tick. The producer never waits. One owner
// takes ticks. Thread-safe.
//
// While "always ready" (a period of zero or less) a tick is always waiting and taking
// one leaves the queue ready; leaving that state empties the queue. After Close the
// queue is empty, never ready, and Add does nothing.
class TickQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TickQueue(std::shared_ptr<WaitPoint> wait_point = std::make_shared<WaitPoint>());
  TickQueue(const TickQueue&) = delete;
  TickQueue& operator=(const TickQueue&) = delete;

  // Producer side (the Repeater). Each returns at once.
  void Add(uint64_t ticks = 1);
  void SetAlwaysReady(bool on);
  void Close();

  // Owner side: takes one tick if one is waiting.
  bool TryTake();
  // Waits until a tick is waiting and takes it; false when `deadline` passed first or
  // the queue is closed.
  bool TakeUntil(Clock::time_point deadline);
  // Ticks waiting (1 while always ready).
  uint64_t pending() const;
  bool closed() const;

  WaitPoint& wait_point() const { return *wait_point_; }
  // wait_point().mu, under the name the analysis knows it by in this queue's contracts.
  util::Mutex& mutex() const RETURN_CAPABILITY(wait_point_->mu) { return wait_point_->mu; }

  // For a party that waits on this queue together with others on the same WaitPoint.
  // REQUIRES: mutex() held.
  bool ReadyLocked() const REQUIRES(wait_point_->mu);
  void TakeLocked() REQUIRES(wait_point_->mu);

 private:
  const std::shared_ptr<WaitPoint> wait_point_;
  uint64_t count_ GUARDED_BY(wait_point_->mu) = 0;
  bool always_ready_ GUARDED_BY(wait_point_->mu) = false;
  bool closed_ GUARDED_BY(wait_point_->mu) = false;
};

}  // namespace taviro::scheduling
