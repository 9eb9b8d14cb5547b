#include "scheduling/tick_queue.h"

#include "util/mutex.h"

namespace taviro::scheduling {

TickQueue::TickQueue(std::shared_ptr<WaitPoint> wait_point)
    : wait_point_(wait_point ? std::move(wait_point) : std::make_shared<WaitPoint>()) {}

void TickQueue::Add(uint64_t ticks) {
  {
    util::MutexLock lock(wait_point_->mu);
    if (closed_) return;
    count_ += ticks;
  }
  wait_point_->cv.notify_all();
}

void TickQueue::SetAlwaysReady(bool on) {
  {
    util::MutexLock lock(wait_point_->mu);
    if (closed_ || always_ready_ == on) return;
    always_ready_ = on;
    // Entering: the count no longer matters. Leaving: the ticks of a period of zero fall
    // due without end; none of them is kept as a backlog.
    count_ = 0;
  }
  wait_point_->cv.notify_all();
}

void TickQueue::Close() {
  {
    util::MutexLock lock(wait_point_->mu);
    closed_ = true;
    always_ready_ = false;
    count_ = 0;
  }
  wait_point_->cv.notify_all();
}

bool TickQueue::ReadyLocked() const { return !closed_ && (always_ready_ || count_ > 0); }

void TickQueue::TakeLocked() {
  if (!always_ready_ && count_ > 0) --count_;
}

bool TickQueue::TryTake() {
  util::MutexLock lock(wait_point_->mu);
  if (!ReadyLocked()) return false;
  TakeLocked();
  return true;
}

bool TickQueue::TakeUntil(Clock::time_point deadline) {
  util::MutexLock lock(wait_point_->mu);
  lock.WaitUntil(wait_point_->cv, deadline,
                 [&]() REQUIRES(wait_point_->mu) { return closed_ || ReadyLocked(); });
  if (!ReadyLocked()) return false;
  TakeLocked();
  return true;
}

uint64_t TickQueue::pending() const {
  util::MutexLock lock(wait_point_->mu);
  if (closed_) return 0;
  return always_ready_ ? 1 : count_;
}

bool TickQueue::closed() const {
  util::MutexLock lock(wait_point_->mu);
  return closed_;
}

}  // namespace taviro::scheduling
