/*
 * Counts open connections under one mutex. Acquire checks the total cap first, then the
 * per-address cap, and raises both counts only when both allow it. Release lowers both counts and
 * wakes WaitForNone once the total reaches zero. The map keeps only addresses that still have a
 * counted connection, so it cannot grow with refused clients.
 */
#include "tools/coordinator/connection_limiter.h"

namespace taviro::coordinator_server {

ConnectionLimiter::ConnectionLimiter(size_t max_total, size_t max_per_address)
    : max_total_(max_total), max_per_address_(max_per_address) {}

ConnectionLimiter::Verdict ConnectionLimiter::Acquire(const std::string& address) {
  util::MutexLock lock(mu_);
  if (total_ >= max_total_) return Verdict::kTooManyInTotal;
  size_t& count = per_address_[address];
  if (count >= max_per_address_) {
    // operator[] above inserted a zero entry. With a per-address cap of 0 that entry would stay
    // behind for every refused address, so it is removed here.
    if (count == 0) per_address_.erase(address);
    return Verdict::kTooManyFromAddress;
  }
  ++count;
  ++total_;
  return Verdict::kAccepted;
}

void ConnectionLimiter::Release(const std::string& address) {
  util::MutexLock lock(mu_);
  auto it = per_address_.find(address);
  if (it == per_address_.end()) return;
  if (--it->second == 0) per_address_.erase(it);
  --total_;
  // Notified under the lock: the waiter cannot return, and the limiter cannot go away,
  // before this thread has let go of it.
  if (total_ == 0) none_cv_.notify_all();
}

bool ConnectionLimiter::WaitForNone(std::chrono::milliseconds timeout) {
  util::MutexLock lock(mu_);
  // The predicate is checked again after each wakeup, so a spurious wakeup cannot end the wait
  // early. At the timeout the result is the predicate's value.
  return lock.WaitFor(none_cv_, timeout, [this]() REQUIRES(mu_) { return total_ == 0; });
}

size_t ConnectionLimiter::open() const {
  util::MutexLock lock(mu_);
  return total_;
}

}  // namespace taviro::coordinator_server
