#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <string>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::coordinator_server {

// Counts the open connections in total and per client address, and refuses a new one
// over either cap, so that one client (or a crowd) cannot take every connection the
// server can serve. Thread-safe.
class ConnectionLimiter {
 public:
  enum class Verdict { kAccepted, kTooManyInTotal, kTooManyFromAddress };

  ConnectionLimiter(size_t max_total, size_t max_per_address);
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // Counts a connection from `address` when both caps allow it. Each kAccepted must be
  // matched by one Release with the same address.
  Verdict Acquire(const std::string& address);
  // Ends the count of a connection. May be the last thing a connection's thread does:
  // once it returns, a WaitForNone may return and the limiter may be destroyed.
  void Release(const std::string& address);
  // Waits until no connection is counted, at most `timeout`. True when none is.
  bool WaitForNone(std::chrono::milliseconds timeout);
  size_t open() const;

 private:
  const size_t max_total_;
  const size_t max_per_address_;
  mutable util::Mutex mu_;
  std::condition_variable none_cv_;
  size_t total_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> per_address_ GUARDED_BY(mu_);
};

}  // namespace taviro::coordinator_server
