#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t ticket = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket; });
  }

  // Waits until a value is offered and takes it.
  void Receive() { ReceiveUntil(std::chrono::steady_clock::time_point::max()); }

  // Takes a value if one is offered before `deadline` (monotonic); false when the
  // deadline passed first. A deadline in the past still takes a value already offered.
  bool ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return offered_ > taken_; })) return false;
    ++taken_;
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t offered_ = 0;  // guarded by mu_
  uint64_t taken_ = 0;    // guarded by mu_
};

}  // namespace taviro::util
