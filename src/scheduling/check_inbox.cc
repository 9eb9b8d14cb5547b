#include "scheduling/check_inbox.h"

#include <cassert>

#include "util/mutex.h"

namespace taviro::scheduling {

CheckInbox::HandOver CheckInbox::Send(CheckConfig record, Clock::time_point deadline) {
  uint64_t ticket = Offer(std::move(record));
  if (ticket == 0) return HandOver::kClosed;
  return WaitTaken(ticket, deadline);
}

uint64_t CheckInbox::Offer(CheckConfig record) {
  uint64_t ticket;
  {
    util::MutexLock lock(wait_point_->mu);
    if (closed_) return 0;
    // A stop that has not been taken yet is never undone by a later update.
    if (offer_ && !offer_->active) return offered_;
    offer_ = std::move(record);
    ticket = ++offered_;
  }
  wait_point_->cv.notify_all();
  return ticket;
}

CheckInbox::HandOver CheckInbox::WaitTaken(uint64_t ticket, Clock::time_point deadline,
                                           const std::atomic<bool>* abandon) {
  util::MutexLock lock(wait_point_->mu);
  lock.WaitUntil(wait_point_->cv, deadline, [&]() REQUIRES(wait_point_->mu) {
    return taken_ >= ticket || closed_ || (abandon != nullptr && abandon->load());
  });
  if (taken_ >= ticket) return HandOver::kTaken;
  return closed_ ? HandOver::kClosed : HandOver::kTimedOut;
}

bool CheckInbox::WaitClosed(Clock::time_point deadline) {
  util::MutexLock lock(wait_point_->mu);
  return lock.WaitUntil(wait_point_->cv, deadline,
                        [&]() REQUIRES(wait_point_->mu) { return closed_; });
}

bool CheckInbox::HasOffer() const {
  util::MutexLock lock(wait_point_->mu);
  return offer_.has_value();
}

CheckInbox::Event CheckInbox::Next(TickQueue* ticks) {
  return NextUntil(ticks, Clock::time_point::max());
}

CheckInbox::Event CheckInbox::NextUntil(TickQueue* ticks, Clock::time_point deadline) {
  assert(ticks == nullptr || &ticks->wait_point() == wait_point_.get());
  Event event;
  {
    util::MutexLock lock(wait_point_->mu);
    // The tick queue shares this wait point, so its lock is the one held here.
    auto tick_ready = [&]() REQUIRES(wait_point_->mu) {
      if (ticks == nullptr) return false;
      ticks->mutex().AssertHeld();
      return ticks->ReadyLocked();
    };
    auto ready = [&]() REQUIRES(wait_point_->mu) { return offer_.has_value() || tick_ready(); };
    if (deadline == Clock::time_point::max()) {
      lock.Wait(wait_point_->cv, ready);
    } else if (!lock.WaitUntil(wait_point_->cv, deadline, ready)) {
      event.kind = Event::Kind::kDue;
      return event;
    }
    bool take_control = offer_.has_value();
    if (take_control && tick_ready()) {
      take_control = prefer_control_;
      prefer_control_ = !prefer_control_;
    }
    if (take_control) {
      event.kind = Event::Kind::kControl;
      event.record = std::move(*offer_);
      offer_.reset();
      taken_ = offered_;
    } else {
      event.kind = Event::Kind::kTick;
      ticks->mutex().AssertHeld();
      ticks->TakeLocked();
    }
  }
  // Wakes the sender waiting for its record to be taken.
  if (event.kind == Event::Kind::kControl) wait_point_->cv.notify_all();
  return event;
}

void CheckInbox::Wake() {
  // Taking the lock orders the flag the waiter looks at before this notification, so a
  // waiter between its look and its sleep cannot miss it.
  { util::MutexLock lock(wait_point_->mu); }
  wait_point_->cv.notify_all();
}

void CheckInbox::Close() {
  {
    util::MutexLock lock(wait_point_->mu);
    closed_ = true;
    offer_.reset();
  }
  wait_point_->cv.notify_all();
}

}  // namespace taviro::scheduling
