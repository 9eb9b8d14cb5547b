#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "model/duration_text.h"
#include "scheduling/tick_math.h"
#include "scheduling/tick_queue.h"
#include "scheduling/timer_queue.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::scheduling {

// A re-armable periodic ticker. One expiry is scheduled at any moment; each expiry adds
// one tick to C() and arms the next a full period later, so the owner's handling time
// does not shift the schedule. Ticks the owner has not taken yet wait in C() as a count.
// A period of zero or less keeps one tick always waiting (no expiries are armed), so the
// owner's handling runs back-to-back without a busy timer thread.
//
// Two parties: the owner (one thread), which calls UpdateInterval and Stop and takes
// ticks from C(), and the timer thread, which performs expiries (the owner performs
// them itself when the repeater is owner-timed). Every change of state
// is serialized by the repeater's own lock; no step waits for the owner.
// Lock order: the repeater's lock, then the timer queue's and the WaitPoint's.
class Repeater : public std::enable_shared_from_this<Repeater> {
 public:
  using Clock = std::chrono::steady_clock;

  // StartRepeater: a running repeater with period `interval`. It produces no tick itself;
  // the first comes one period from now. C() uses `wait_point` (a fresh one when null)
  // and expiries run on `timers`, which must outlive the repeater's last expiry.
  static std::shared_ptr<Repeater> Start(model::Duration interval,
                                         std::shared_ptr<WaitPoint> wait_point = nullptr,
                                         TimerQueue& timers = TimerQueue::Default());

  // As Start, but with no timer thread: the owner performs the expiries itself, by
  // waiting for NextExpiry() together with C() and then calling ExpireDue. Expiries
  // that fell due while the owner was busy add their ticks when it comes back, on the
  // schedule a timer thread would have kept. Saves a thread's wake-up per tick.
  static std::shared_ptr<Repeater> StartOwnerTimed(model::Duration interval,
                                                   std::shared_ptr<WaitPoint> wait_point);

  // An owner-timed repeater held by value, as StartOwnerTimed makes it: no timer thread
  // ever refers to it, so its owner may keep it on its own stack rather than the heap.
  struct OwnerTimed {};
  Repeater(OwnerTimed, model::Duration interval, std::shared_ptr<WaitPoint> wait_point);

  ~Repeater();
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;

  // Changes the period, counting the time since the last expiry: the same period changes
  // nothing; one that has not yet run out moves the next expiry to last expiry + d; one
  // that has run out expires at once on this thread (one tick now, the next a full `d`
  // later). Never waits. Owner only; ignored after Stop.
  void UpdateInterval(model::Duration d) EXCLUDES(mu_);

  // Final: cancels the expiry, closes C() and discards its ticks. An expiry under way
  // adds nothing and arms nothing. Owner only; a second call does nothing.
  void Stop() EXCLUDES(mu_);

  // Owner-timed only: performs every expiry due by `now` (one tick each; the next is
  // armed a period after the last). Does nothing before the next expiry, after Stop, or
  // for a repeater that has a timer thread. Owner only.
  void ExpireDue(Clock::time_point now);

  // The tick queue. The owner is its only consumer.
  TickQueue& C() { return ticks_; }

  // For diagnostics and tests.
  model::Duration Interval() const;
  Clock::time_point LastPop() const;
  // The pending expiry; none while always ready or stopped.
  std::optional<Clock::time_point> NextExpiry() const;

 private:
  struct PrivateTag {};

 public:
  // `timers` null: owner-timed.
  Repeater(PrivateTag, model::Duration interval, std::shared_ptr<WaitPoint> wait_point,
           TimerQueue* timers);

 private:
  static std::shared_ptr<Repeater> Make(model::Duration interval,
                                        std::shared_ptr<WaitPoint> wait_point, TimerQueue* timers);
  // The expiry that the timer thread performs; `generation` tells a stale one.
  void OnTimer(uint64_t generation) EXCLUDES(mu_);
  void FireLocked(Clock::time_point now) REQUIRES(mu_);
  void ApplyLocked(const tick_math::Plan& plan, Clock::time_point now) REQUIRES(mu_);
  void ArmLocked(Clock::time_point deadline) REQUIRES(mu_);
  void DisarmLocked() REQUIRES(mu_);

  TimerQueue* const timers_;  // null when the owner performs the expiries
  TickQueue ticks_;           // thread-safe itself

  mutable util::Mutex mu_;
  model::Duration interval_ GUARDED_BY(mu_);
  Clock::time_point last_pop_ GUARDED_BY(mu_);
  TimerQueue::Id timer_ GUARDED_BY(mu_) = 0;  // the one pending expiry, 0 when none
  bool owner_armed_ GUARDED_BY(mu_) = false;  // owner-timed: next_expiry_ is pending
  Clock::time_point next_expiry_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped whenever the expiry is replaced
  bool stopped_ GUARDED_BY(mu_) = false;
};

// The agent's name for Repeater::Start.
inline std::shared_ptr<Repeater> StartRepeater(model::Duration interval,
                                               std::shared_ptr<WaitPoint> wait_point = nullptr,
                                               TimerQueue& timers = TimerQueue::Default()) {
  return Repeater::Start(interval, std::move(wait_point), timers);
}

}  // namespace taviro::scheduling
