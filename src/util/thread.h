#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "util/status.h"

namespace taviro::util {

// The stack of the agent's own threads (check workers, posting threads, timers).
// Thousands of checks each have a thread, so the default of several MiB is too much.
inline constexpr size_t kSmallStackBytes = 256 * 1024;

// Starts `body` on a new detached thread whose stack has `stack_bytes` (raised to the
// system minimum when smaller). Nobody joins it; it ends when `body` returns. `name`
// (up to 15 characters, may be null) shows in process listings. On failure `body` is
// never run and the status carries the system's reason. The new thread inherits the
// caller's signal mask. Safe to call from any thread.
Status StartDetachedThread(std::function<void()> body, size_t stack_bytes = kSmallStackBytes,
                           const char* name = nullptr);

// A joinable thread with a small stack. The owner starts it once and joins it, at the
// latest in the destructor. Not thread-safe itself: one owner calls Start and Join.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // As StartDetachedThread, but the thread stays joinable. REQUIRES: not started yet.
  Status Start(std::function<void()> body, size_t stack_bytes = kSmallStackBytes,
               const char* name = nullptr);
  // Waits for the thread to end; does nothing when it was never started or already joined.
  // Must not be called from the thread itself.
  void Join();
  bool joinable() const { return started_; }

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace taviro::util
