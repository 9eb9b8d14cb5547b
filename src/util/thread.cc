#include "util/thread.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "util/errno_text.h"
#include "util/wait_table.h"

namespace taviro::util {
namespace {

// Threads started here and not yet ended, the process's first thread counted.
std::atomic<size_t> g_live_threads{1};

struct Start {
  std::function<void()> body;
  std::string name;
};

void* Trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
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

Status Create(std::function<void()> body, size_t stack_bytes, const char* name, bool detached,
              pthread_t* handle) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return Status::Error("cannot start a thread: " + ErrnoText(err));
  pthread_attr_setstacksize(&attr, StackSize(stack_bytes));
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<Start>();
  start->body = std::move(body);
  if (name != nullptr) start->name = std::string(name).substr(0, 15);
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

}  // namespace

Status StartDetachedThread(std::function<void()> body, size_t stack_bytes, const char* name) {
  return Create(std::move(body), stack_bytes, name, /*detached=*/true, nullptr);
}

Status Thread::Start(std::function<void()> body, size_t stack_bytes, const char* name) {
  if (started_) return Status::Error("thread already started");
  Status s = Create(std::move(body), stack_bytes, name, /*detached=*/false, &handle_);
  started_ = s.ok();
  return s;
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace taviro::util
