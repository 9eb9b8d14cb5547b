#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "util/mutex.h"
#include "util/never_destroyed.h"
#include "util/thread.h"
#include "util/thread_annotations.h"

namespace taviro::scheduling {

// One-shot timers served by a single thread: callbacks run on that thread, one at a
// time, in deadline order. The thread starts at the first Schedule, with a small stack.
// Callbacks must not block: they only record that something fell due. All methods are
// thread-safe and may be called from a callback.
//
// A timer is known by its Id, which is never reused. Once its callback has been taken
// for running, Cancel and Reschedule report false: a caller that must ignore such a late
// callback keeps a generation number of its own (as the Repeater does).
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;  // 0 is never a timer

  TimerQueue() = default;
  // Stops and joins the thread; pending callbacks are dropped without running.
  // REQUIRES: not called from a callback of this queue.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The agent's timer facility. Never destroyed, so it may be used by threads that
  // outlive the end of main().
  static TimerQueue& Default();

  // Runs `callback` on the timer thread once `deadline` has passed (at once when it has
  // already passed). Returns the timer's Id; 0 only when no thread could be started,
  // which is logged, and then `callback` never runs.
  Id Schedule(Clock::time_point deadline, std::function<void()> callback) EXCLUDES(mu_);
  // Removes a pending timer; true when it was pending and will now never run.
  bool Cancel(Id id) EXCLUDES(mu_);
  // Moves a pending timer to `deadline`; false when it is no longer pending.
  bool Reschedule(Id id, Clock::time_point deadline) EXCLUDES(mu_);
  // Number of pending timers.
  size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    Clock::time_point deadline;
    std::function<void()> callback;
  };

  // The queue of Default(): never destroyed, so its thread is never joined.
  struct DetachedThread {};
  explicit TimerQueue(DetachedThread) : detached_(true) {}
  friend class util::NeverDestroyed<TimerQueue>;

  // The timer thread: waits for the earliest deadline and runs its callback unlocked.
  void Run() EXCLUDES(mu_);
  bool EnsureThreadLocked() REQUIRES(mu_);

  mutable util::Mutex mu_;
  std::condition_variable cv_;
  std::map<Id, Entry> entries_ GUARDED_BY(mu_);
  std::set<std::pair<Clock::time_point, Id>> order_ GUARDED_BY(mu_);
  Id next_id_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  const bool detached_ = false;  // true for Default()
  bool started_ GUARDED_BY(mu_) = false;
  util::Thread thread_;  // started under mu_, joined by the destructor
};

}  // namespace taviro::scheduling
