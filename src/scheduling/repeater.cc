#include "scheduling/repeater.h"

#include "util/deadline.h"
#include "util/mutex.h"

namespace taviro::scheduling {

using tick_math::Action;

std::shared_ptr<Repeater> Repeater::Start(model::Duration interval,
                                          std::shared_ptr<WaitPoint> wait_point,
                                          TimerQueue& timers) {
  return Make(interval, std::move(wait_point), &timers);
}

std::shared_ptr<Repeater> Repeater::StartOwnerTimed(model::Duration interval,
                                                    std::shared_ptr<WaitPoint> wait_point) {
  return std::make_shared<Repeater>(OwnerTimed{}, interval, std::move(wait_point));
}

std::shared_ptr<Repeater> Repeater::Make(model::Duration interval,
                                         std::shared_ptr<WaitPoint> wait_point,
                                         TimerQueue* timers) {
  auto repeater = std::make_shared<Repeater>(PrivateTag{}, interval, std::move(wait_point), timers);
  // Armed only now that the record is complete; an expiry due at once waits for the lock.
  util::MutexLock lock(repeater->mu_);
  repeater->last_pop_ = Clock::now();
  repeater->ApplyLocked(tick_math::AfterExpiry(interval), repeater->last_pop_);
  return repeater;
}

Repeater::Repeater(PrivateTag, model::Duration interval, std::shared_ptr<WaitPoint> wait_point,
                   TimerQueue* timers)
    : timers_(timers), ticks_(std::move(wait_point)), interval_(interval) {}

Repeater::Repeater(OwnerTimed, model::Duration interval, std::shared_ptr<WaitPoint> wait_point)
    : Repeater(PrivateTag{}, interval, std::move(wait_point), nullptr) {
  util::MutexLock lock(mu_);
  last_pop_ = Clock::now();
  ApplyLocked(tick_math::AfterExpiry(interval), last_pop_);
}

void Repeater::ExpireDue(Clock::time_point now) {
  util::MutexLock lock(mu_);
  if (timers_ != nullptr || stopped_ || !owner_armed_ || now < next_expiry_) return;
  // A timer thread would have performed one expiry at next_expiry_ and one each period
  // after it up to now: all but the last only add their tick.
  const std::chrono::nanoseconds period(interval_);
  const int64_t later = period.count() > 0 ? (now - next_expiry_) / period : 0;
  if (later > 0) ticks_.Add(static_cast<uint64_t>(later));
  FireLocked(next_expiry_ + later * period);
}

Repeater::~Repeater() {
  // An owner that never called Stop leaves no expiry behind.
  util::MutexLock lock(mu_);
  DisarmLocked();
}

void Repeater::UpdateInterval(model::Duration d) {
  util::MutexLock lock(mu_);
  if (stopped_) return;
  Clock::time_point now = Clock::now();
  tick_math::Plan plan = tick_math::OnUpdate(interval_, d, tick_math::Elapsed(last_pop_, now));
  if (plan.action == Action::kNothing) return;
  interval_ = d;
  if (plan.action == Action::kFireNow) {
    FireLocked(now);
  } else {
    ApplyLocked(plan, now);
  }
}

void Repeater::Stop() {
  util::MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  DisarmLocked();
  ticks_.Close();
}

model::Duration Repeater::Interval() const {
  util::MutexLock lock(mu_);
  return interval_;
}

Repeater::Clock::time_point Repeater::LastPop() const {
  util::MutexLock lock(mu_);
  return last_pop_;
}

std::optional<Repeater::Clock::time_point> Repeater::NextExpiry() const {
  util::MutexLock lock(mu_);
  if (timer_ == 0 && !owner_armed_) return std::nullopt;
  return next_expiry_;
}

void Repeater::OnTimer(uint64_t generation) {
  util::MutexLock lock(mu_);
  // Cancelled or replaced after the timer thread had taken it: nothing to do.
  if (stopped_ || generation != generation_ || timer_ == 0) return;
  timer_ = 0;  // it has run; nothing left to cancel
  FireLocked(Clock::now());
}

void Repeater::FireLocked(Clock::time_point now) {
  DisarmLocked();
  last_pop_ = now;
  // Arm the next expiry before adding the tick, so the period runs expiry to expiry.
  ApplyLocked(tick_math::AfterExpiry(interval_), now);
  ticks_.Add();
}

void Repeater::ApplyLocked(const tick_math::Plan& plan, Clock::time_point now) {
  switch (plan.action) {
    case Action::kNothing:
    case Action::kFireNow:
      return;
    case Action::kAlwaysReady:
      DisarmLocked();
      last_pop_ = now;
      ticks_.SetAlwaysReady(true);
      return;
    case Action::kSchedule:
      if (plan.restart) last_pop_ = now;
      ticks_.SetAlwaysReady(false);
      ArmLocked(util::DeadlineAfter(now, std::chrono::nanoseconds(plan.delay)));
      return;
  }
}

void Repeater::ArmLocked(Clock::time_point deadline) {
  next_expiry_ = deadline;
  if (timers_ == nullptr) {
    owner_armed_ = true;
    return;
  }
  if (timer_ != 0 && timers_->Reschedule(timer_, deadline)) return;
  ++generation_;
  uint64_t generation = generation_;
  std::weak_ptr<Repeater> self = weak_from_this();
  timer_ = timers_->Schedule(deadline, [self, generation] {
    if (auto repeater = self.lock()) repeater->OnTimer(generation);
  });
}

void Repeater::DisarmLocked() {
  if (timer_ != 0) timers_->Cancel(timer_);
  owner_armed_ = false;
  timer_ = 0;
  ++generation_;
}

}  // namespace taviro::scheduling
