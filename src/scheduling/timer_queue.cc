#include "scheduling/timer_queue.h"

#include <algorithm>

#include "util/logging.h"
#include "util/mutex.h"

namespace taviro::scheduling {

namespace {
// The longest single wait of the timer thread. Deadlines far away (a period of years,
// a saturated deadline) are reached in steps, which keeps the clock arithmetic of the
// wait far from overflow.
constexpr std::chrono::hours kLongestWait{1};
}  // namespace

TimerQueue& TimerQueue::Default() {
  static util::NeverDestroyed<TimerQueue> queue(DetachedThread{});
  return *queue;
}

TimerQueue::~TimerQueue() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.Join();
  util::MutexLock lock(mu_);
  entries_.clear();
  order_.clear();
}

bool TimerQueue::EnsureThreadLocked() {
  if (started_) return true;
  auto body = [this] { Run(); };
  util::Status s = detached_ ? util::StartDetachedThread(body, util::kSmallStackBytes, "timers")
                             : thread_.Start(body, util::kSmallStackBytes, "timers");
  if (!s.ok()) {
    util::Logf("Cannot start the timer thread: {}", s.message());
    return false;
  }
  started_ = true;
  return true;
}

TimerQueue::Id TimerQueue::Schedule(Clock::time_point deadline, std::function<void()> callback) {
  util::MutexLock lock(mu_);
  if (stopping_ || !EnsureThreadLocked()) return 0;
  Id id = next_id_++;
  bool earliest = order_.empty() || deadline < order_.begin()->first;
  entries_.emplace(id, Entry{deadline, std::move(callback)});
  order_.emplace(deadline, id);
  if (earliest) cv_.notify_one();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  util::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  order_.erase({it->second.deadline, id});
  dropped = std::move(it->second.callback);
  entries_.erase(it);
  return true;
}

bool TimerQueue::Reschedule(Id id, Clock::time_point deadline) {
  util::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  order_.erase({it->second.deadline, id});
  it->second.deadline = deadline;
  bool earliest = order_.empty() || deadline < order_.begin()->first;
  order_.emplace(deadline, id);
  if (earliest) cv_.notify_one();
  return true;
}

size_t TimerQueue::size() const {
  util::MutexLock lock(mu_);
  return entries_.size();
}

void TimerQueue::Run() {
  util::MutexLock lock(mu_);
  while (!stopping_) {
    if (order_.empty()) {
      lock.Wait(cv_);
      continue;
    }
    auto [deadline, id] = *order_.begin();
    Clock::time_point now = Clock::now();
    if (deadline > now) {
      Clock::time_point wake = (deadline - now > kLongestWait) ? now + kLongestWait : deadline;
      lock.WaitUntil(cv_, wake);
      continue;
    }
    order_.erase(order_.begin());
    auto node = entries_.extract(id);
    lock.Unlock();
    // Run and destroy the callback outside the lock: it may schedule or cancel timers,
    // and what it holds may be the last reference to its owner.
    node.mapped().callback();
    node = decltype(node)();
    lock.Lock();
  }
}

}  // namespace taviro::scheduling
