#include "scheduling/result_poster.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "util/logging.h"
#include "util/thread_annotations.h"

namespace taviro::scheduling {

struct ResultPoster::Pool : std::enable_shared_from_this<Pool> {
  Pool(std::shared_ptr<ResultSender> s, Options o)
      : sender(std::move(s)),
        options(Sane(o)),
        queue({options.max_waiting, options.max_waiting_bytes}) {}

  static Options Sane(Options o) {
    if (o.max_in_flight == 0) o.max_in_flight = 1;
    if (o.max_waiting == 0) o.max_waiting = 1;
    return o;
  }

  void Post(PendingResult item);
  // Starts one more posting thread when results wait and no thread is free, and keeps
  // the growth timer going while that may still be so.
  void Grow();
  void StartThread();
  void ArmGrowth();
  // A posting thread: posts waiting results one after the other; ends after idle_exit
  // without work.
  void Run();
  void Deliver(const PendingResult& item);

  const std::shared_ptr<ResultSender> sender;
  const Options options;

  mutable std::mutex mu;
  std::condition_variable work_cv;           // idle posting threads wait here
  mutable std::condition_variable state_cv;  // WaitUntil* wait here
  ResultStore queue GUARDED_BY(mu);
  size_t threads GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;
  size_t busy GUARDED_BY(mu) = 0;
  bool growth_armed GUARDED_BY(mu) = false;  // a Grow() is scheduled

  // Results wait that no running thread is free to take.
  bool Uncovered() const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return queue.size() > idle && threads < options.max_in_flight;
  }
};

void ResultPoster::Pool::Post(PendingResult item) {
  std::vector<PendingResult> dropped;
  size_t waiting = 0;
  bool start = false;
  bool wake = false;
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    dropped = queue.AddFresh(std::move(item));
    wake = idle > 0;
    waiting = queue.size();
    // Idle threads each take one result; the first thread starts at once, more only
    // when results still wait a moment later.
    if (Uncovered()) {
      if (threads == 0 || options.timers == nullptr || options.growth_delay.count() <= 0) {
        ++threads;
        start = true;
      } else if (!growth_armed) {
        growth_armed = true;
        arm = true;
      }
    }
  }
  // Woken after the lock is released, so the posting thread does not wake only to wait
  // for it.
  if (wake) work_cv.notify_one();
  for (const PendingResult& old : dropped) {
    util::Logf("Dropped result of check {}: {} results waiting", *old.check_name, waiting);
  }
  if (start) StartThread();
  if (arm) ArmGrowth();
}

void ResultPoster::Pool::Grow() {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    growth_armed = false;
    if (Uncovered()) {
      ++threads;
      start = true;
      // Look again after the next delay: the new thread takes one result only.
      growth_armed = true;
    }
  }
  if (start) {
    StartThread();
    ArmGrowth();
  }
}

void ResultPoster::Pool::ArmGrowth() {
  const TimerQueue::Id id =
      options.timers->Schedule(TimerQueue::Clock::now() + options.growth_delay,
                               [self = shared_from_this()] { self->Grow(); });
  if (id == 0) {
    // No timer thread: grow at once rather than leave results waiting.
    {
      std::lock_guard<std::mutex> lock(mu);
      growth_armed = false;
      if (!Uncovered()) return;
      ++threads;
    }
    StartThread();
  }
}

// Starts a posting thread already counted in `threads`.
void ResultPoster::Pool::StartThread() {
  util::Status s = util::StartDetachedThread([self = shared_from_this()] { self->Run(); },
                                             options.stack_bytes, "post");
  if (!s.ok()) {
    {
      std::lock_guard<std::mutex> lock(mu);
      --threads;
    }
    state_cv.notify_all();
    // The result stays queued for a running thread or the next Post.
    util::Logf("Cannot start a posting thread: {}", s.message());
  }
}

void ResultPoster::Pool::Run() {
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    if (std::optional<PendingResult> next = queue.TakeFresh()) {
      PendingResult item = std::move(*next);
      ++busy;
      lock.unlock();
      Deliver(item);
      lock.lock();
      --busy;
      state_cv.notify_all();
      continue;
    }
    ++idle;
    bool work = work_cv.wait_for(lock, options.idle_exit, [&] { return queue.size() > 0; });
    --idle;
    if (!work) {
      --threads;
      state_cv.notify_all();
      return;
    }
  }
}

void ResultPoster::Pool::Deliver(const PendingResult& item) {
  util::Status status;
  try {
    status = sender->Send(*item.endpoints, item.result);
  } catch (const std::exception& e) {
    // Nothing may end a posting thread abruptly; report it like any failed post.
    status = util::Status::Error(e.what());
  }
  if (!status.ok()) {
    util::Log(status.message());
    return;
  }
  util::Logf("Recorded {} result {}", *item.check_name, static_cast<int>(item.result.status));
}

ResultPoster::ResultPoster(std::shared_ptr<ResultSender> sender)
    : ResultPoster(std::move(sender), Options{}) {}

ResultPoster::ResultPoster(std::shared_ptr<ResultSender> sender, Options options)
    : pool_(std::make_shared<Pool>(std::move(sender), options)) {}

void ResultPoster::Post(PendingResult item) const { pool_->Post(std::move(item)); }

size_t ResultPoster::threads() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->threads;
}

size_t ResultPoster::waiting() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->queue.size();
}

size_t ResultPoster::in_flight() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->busy;
}

bool ResultPoster::WaitUntilIdle(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(pool_->mu);
  return pool_->state_cv.wait_until(lock, deadline,
                                    [&] { return pool_->queue.size() == 0 && pool_->busy == 0; });
}

bool ResultPoster::WaitUntilNoThreads(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(pool_->mu);
  return pool_->state_cv.wait_until(lock, deadline, [&] { return pool_->threads == 0; });
}

}  // namespace taviro::scheduling
