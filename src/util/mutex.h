#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "util/thread_annotations.h"

namespace taviro::util {

// A mutual-exclusion lock that clang's thread-safety analysis knows: members marked
// GUARDED_BY(mu_) may only be touched, and functions marked REQUIRES(mu_) only called,
// while it is held. Taken through MutexLock only. Not copyable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Tells the analysis that the caller holds this lock, where it cannot see it: the
  // lock was taken under another name for the same object. Does nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of its scope. The waits give the lock up
// while they sleep and hold it again when they return, as a condition variable's do; a
// predicate that reads guarded members is written `[&]() REQUIRES(mu_) { ... }`.
class SCOPED_CAPABILITY MutexLock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the lock up, around work that must not hold it, until Lock() takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Waits until `cv` is notified (or wakes spuriously).
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // Waits until `ready()` holds.
  template <typename Predicate>
  void Wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  // Waits until `ready()` holds or `deadline` (monotonic) passes; returns `ready()`.
  template <typename Predicate>
  bool WaitUntil(std::condition_variable& cv, Clock::time_point deadline, Predicate ready) {
    return cv.wait_until(lock_, deadline, std::move(ready));
  }
  // Waits until `ready()` holds or `timeout` has passed; returns `ready()`.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout,
               Predicate ready) {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }
  // Waits until `cv` is notified or `deadline` passes; false when the deadline passed.
  bool WaitUntil(std::condition_variable& cv, Clock::time_point deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace taviro::util
