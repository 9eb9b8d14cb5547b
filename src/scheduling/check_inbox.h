#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "scheduling/check_config.h"
#include "scheduling/tick_queue.h"
#include "util/thread_annotations.h"

namespace taviro::scheduling {

// A worker's control queue, and the worker's one wait for "a control record or a tick,
// whichever comes first". The hand-over is unbuffered: Send returns only once the worker
// has taken the record. Control records and the ticks of the worker's Repeater share one
// WaitPoint, so the worker sleeps on one condition variable for both.
//
// Senders: the registry (any thread, one record at a time per inbox by contract, but
// several are safe). Receiver: the worker thread only.
class CheckInbox {
 public:
  using Clock = std::chrono::steady_clock;

  enum class HandOver {
    kTaken,     // the worker took the record
    kTimedOut,  // the deadline passed first; the record stays offered and the worker
                // takes it when it comes back to its wait (unless a newer one replaces it)
    kClosed,    // the worker has ended; the record is dropped
  };

  struct Event {
    enum class Kind { kControl, kTick, kDue };  // kDue: NextUntil's deadline came first
    Kind kind = Kind::kTick;
    CheckConfig record;  // for kControl
  };

  CheckInbox() = default;
  CheckInbox(const CheckInbox&) = delete;
  CheckInbox& operator=(const CheckInbox&) = delete;

  // Offers `record` and waits until the worker takes it or `deadline` passes.
  HandOver Send(CheckConfig record, Clock::time_point deadline = Clock::time_point::max());

  // Offers `record` without waiting; returns a ticket for WaitTaken, or 0 when the
  // inbox is closed. A record still offered is replaced, except a stop, which stays.
  uint64_t Offer(CheckConfig record);
  // Waits until the record of `ticket` has been taken (kTaken), the deadline passes or
  // `*abandon` (when given) is set and Wake is called (kTimedOut), or the inbox is closed
  // before it was taken (kClosed).
  HandOver WaitTaken(uint64_t ticket, Clock::time_point deadline,
                     const std::atomic<bool>* abandon = nullptr);
  // Waits until the worker has closed the inbox (its loop has ended) or `deadline`
  // passes; true when closed.
  bool WaitClosed(Clock::time_point deadline);
  // Wakes every WaitTaken so that it looks at its `abandon` flag again.
  void Wake();
  // True while an offered record has not been taken.
  bool HasOffer() const;

  // Worker side. The WaitPoint to build the worker's Repeater on.
  std::shared_ptr<WaitPoint> wait_point() const { return wait_point_; }
  // Waits for an offered record or a tick of `ticks` (null: records only) and takes it.
  // When both are ready, the kind not chosen the last time both were ready is taken, so
  // neither has priority. REQUIRES: `ticks` uses wait_point().
  Event Next(TickQueue* ticks);
  // As Next, but returns an event of kind kDue once `deadline` has passed with nothing
  // ready (for a worker that performs its Repeater's expiries itself).
  Event NextUntil(TickQueue* ticks, Clock::time_point deadline);
  // Called by the worker as it ends: later and pending hand-overs report kClosed.
  void Close();

 private:
  const std::shared_ptr<WaitPoint> wait_point_ = std::make_shared<WaitPoint>();
  std::optional<CheckConfig> offer_ GUARDED_BY(wait_point_->mu);
  uint64_t offered_ GUARDED_BY(wait_point_->mu) = 0;  // ticket of the latest offer
  uint64_t taken_ GUARDED_BY(wait_point_->mu) = 0;    // ticket of the latest record taken
  bool closed_ GUARDED_BY(wait_point_->mu) = false;
  // Who wins the next time both are ready.
  bool prefer_control_ GUARDED_BY(wait_point_->mu) = true;
};

}  // namespace taviro::scheduling
