#include "util/thread.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "util/errno_text.h"
#include "util/wait_table.h"

namespace taviro::util {
namespace {

// Threads started here and not yet ended, the process's first thread counted.
std::atomic<size_t> g_live_threads{1};

void* Trampoline(void* arg) {
  std::unique_ptr<thread_internal::Start> start(static_cast<thread_internal::Start*>(arg));
  if (start->name[0] != '\0') pthread_setname_np(pthread_self(), start->name);
  start->Run();
  start.reset();
  g_live_threads.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

size_t StackSize(size_t wanted) {
  size_t minimum = PTHREAD_STACK_MIN;
  size_t size = wanted < minimum ? minimum : wanted;
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) {
    size_t p = static_cast<size_t>(page);
    size = (size + p - 1) / p * p;
  }
  return size;
}

}  // namespace

namespace thread_internal {

Start::Start(const char* thread_name) {
  if (thread_name != nullptr) std::strncpy(name, thread_name, sizeof(name) - 1);
}

Status Create(std::unique_ptr<Start> start, size_t stack_bytes, bool detached, pthread_t* handle) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return Status::Error("cannot start a thread: " + ErrnoText(err));
  pthread_attr_setstacksize(&attr, StackSize(stack_bytes));
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Thousands of threads, each asleep on its own condition variable, need a wait table
  // to match, or every wake-up of any of them grows dearer with their number.
  FitWaitTable(g_live_threads.fetch_add(1, std::memory_order_relaxed) + 1);
  pthread_t thread;
  err = pthread_create(&thread, &attr, &Trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) {
    g_live_threads.fetch_sub(1, std::memory_order_relaxed);
    return Status::Error("cannot start a thread: " + ErrnoText(err));
  }
  start.release();  // Now owned by the new thread.
  if (handle != nullptr) *handle = thread;
  return Status::OK();
}

}  // namespace thread_internal

Status Thread::StartRecord(std::unique_ptr<thread_internal::Start> start, size_t stack_bytes) {
  if (started_) return Status::Error("thread already started");
  Status s = thread_internal::Create(std::move(start), stack_bytes, /*detached=*/false, &handle_);
  started_ = s.ok();
  return s;
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace taviro::util
