#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::util {

// An unbuffered queue of empty values: Signal() completes only when a receiver has
// taken the value. Any number of senders and receivers; thread-safe.
class SentinelChannel {
 public:
  SentinelChannel() = default;
  SentinelChannel(const SentinelChannel&) = delete;
  SentinelChannel& operator=(const SentinelChannel&) = delete;

  // Hands over one value and waits until a receiver has taken it.
  void Signal() {
    MutexLock lock(mu_);
    uint64_t ticket = ++offered_;
    cv_.notify_all();
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return taken_ >= ticket; });
  }

  // Waits until a value is offered and takes it.
  void Receive() { ReceiveUntil(std::chrono::steady_clock::time_point::max()); }

  // Takes a value if one is offered before `deadline` (monotonic); false when the
  // deadline passed first. A deadline in the past still takes a value already offered.
  bool ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mu_);
    if (!lock.WaitUntil(cv_, deadline, [&]() REQUIRES(mu_) { return offered_ > taken_; }))
      return false;
    ++taken_;
    cv_.notify_all();
    return true;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  uint64_t offered_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
};

}  // namespace taviro::util
