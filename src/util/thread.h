#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "util/status.h"

namespace taviro::util {

// The stack of the agent's own threads (check workers, posting threads, timers).
// Thousands of checks each have a thread, so the default of several MiB is too much.
inline constexpr size_t kSmallStackBytes = 256 * 1024;

namespace thread_internal {

// What a new thread runs, with its name, in one block: thousands of check workers each
// keep theirs for their whole life, so the body is held here rather than behind a
// second allocation of a type-erased function.
struct Start {
  explicit Start(const char* thread_name);
  virtual ~Start() = default;
  virtual void Run() = 0;
  char name[16] = {};  // empty: the thread keeps the name it inherits
};

template <typename Body>
struct StartOf final : Start {
  StartOf(Body&& b, const char* thread_name) : Start(thread_name), body(std::move(b)) {}
  StartOf(const Body& b, const char* thread_name) : Start(thread_name), body(b) {}
  void Run() override { body(); }
  Body body;
};

template <typename Body>
std::unique_ptr<Start> MakeStart(Body&& body, const char* name) {
  return std::make_unique<StartOf<std::decay_t<Body>>>(std::forward<Body>(body), name);
}

// Starts `start` on a new thread; on failure it is destroyed without running.
Status Create(std::unique_ptr<Start> start, size_t stack_bytes, bool detached, pthread_t* handle);

}  // namespace thread_internal

// Starts `body` (anything callable with no arguments) on a new detached thread whose
// stack has `stack_bytes` (raised to the system minimum when smaller). Nobody joins it;
// it ends when `body` returns. `name` (up to 15 characters, may be null) shows in
// process listings. On failure `body` is never run and the status carries the system's
// reason. The new thread inherits the caller's signal mask. Safe to call from any thread.
template <typename Body>
Status StartDetachedThread(Body&& body, size_t stack_bytes = kSmallStackBytes,
                           const char* name = nullptr) {
  return thread_internal::Create(thread_internal::MakeStart(std::forward<Body>(body), name),
                                 stack_bytes, /*detached=*/true, nullptr);
}

// A joinable thread with a small stack. The owner starts it once and joins it, at the
// latest in the destructor. Not thread-safe itself: one owner calls Start and Join.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // As StartDetachedThread, but the thread stays joinable. REQUIRES: not started yet.
  template <typename Body>
  Status Start(Body&& body, size_t stack_bytes = kSmallStackBytes, const char* name = nullptr) {
    return StartRecord(thread_internal::MakeStart(std::forward<Body>(body), name), stack_bytes);
  }
  // Waits for the thread to end; does nothing when it was never started or already joined.
  // Must not be called from the thread itself.
  void Join();
  bool joinable() const { return started_; }

 private:
  Status StartRecord(std::unique_ptr<thread_internal::Start> start, size_t stack_bytes);

  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace taviro::util
