#include "scheduling/result_poster.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <random>

#include "model/duration_text.h"
#include "util/logging.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::scheduling {
namespace {

// A duration as log lines show it, to the millisecond.
std::string ShortDuration(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(d, d.zero()));
  return model::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

}  // namespace

struct ResultPoster::Pool : std::enable_shared_from_this<Pool> {
  Pool(std::shared_ptr<ResultSender> s, Options o)
      : sender(std::move(s)),
        options(Sane(o)),
        store({options.max_waiting, options.max_waiting_bytes}),
        jitter(std::random_device{}()) {}

  static Options Sane(Options o) {
    if (o.max_in_flight == 0) o.max_in_flight = 1;
    if (o.max_waiting == 0) o.max_waiting = 1;
    o.retry_max = std::max(o.retry_max, o.retry_min);
    return o;
  }

  // One post to make: a result and whether it is a retry (quiet) and the outage's probe.
  struct Work {
    PendingResult item;
    bool retry = false;
    bool probe = false;
  };

  void Post(PendingResult item) EXCLUDES(mu);
  void SetRetryGranted(bool granted) EXCLUDES(mu);
  // Wakes idle threads for work that is ready, and starts one more posting thread when
  // ready work waits and no thread is free (at once for the first, else after
  // growth_delay).
  void Nudge() EXCLUDES(mu);
  void Grow() EXCLUDES(mu);
  void StartThread() EXCLUDES(mu);
  void ArmGrowth() EXCLUDES(mu);
  void ArmWake(Clock::time_point at) EXCLUDES(mu);
  void ArmSummary() EXCLUDES(mu);
  void Summarise() EXCLUDES(mu);
  // A posting thread: makes the posts that are ready one after the other; ends after
  // idle_exit without work.
  void Run() EXCLUDES(mu);
  void Deliver(Work work) EXCLUDES(mu);

  // Posts that may start now.
  size_t ReadyLocked(Clock::time_point now) const REQUIRES(mu);
  std::optional<Work> TakeLocked(Clock::time_point now) REQUIRES(mu);
  // The wait before the next probe after `failures` failed posts in a row.
  std::chrono::nanoseconds BackoffLocked(std::optional<std::chrono::seconds> retry_after)
      REQUIRES(mu);
  // Logs results dropped for room: each one outside an outage, the first one of an
  // outage, and counts the rest for the summary. Returns the lines to log.
  std::vector<std::string> DroppedLocked(const std::vector<PendingResult>& dropped) REQUIRES(mu);

  const std::shared_ptr<ResultSender> sender;
  const Options options;

  mutable util::Mutex mu;
  std::condition_variable work_cv;           // idle posting threads wait here
  mutable std::condition_variable state_cv;  // WaitUntil* wait here
  ResultStore store GUARDED_BY(mu);
  size_t threads GUARDED_BY(mu) = 0;
  // Threads started that have not yet looked for work: each will take a waiting result.
  size_t starting GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;
  size_t busy GUARDED_BY(mu) = 0;
  bool growth_armed GUARDED_BY(mu) = false;  // a Grow() is scheduled

  // Retries.
  bool granted GUARDED_BY(mu) = false;
  bool outage GUARDED_BY(mu) = false;  // the last post failed for a reason that may pass
  int failures GUARDED_BY(mu) = 0;     // failed posts in a row during the outage
  Clock::time_point next_try GUARDED_BY(mu);
  bool probing GUARDED_BY(mu) = false;  // the outage's one probe is under way
  std::string last_error GUARDED_BY(mu);
  size_t dropped_in_outage GUARDED_BY(mu) = 0;
  bool summary_armed GUARDED_BY(mu) = false;
  size_t retries_in_flight GUARDED_BY(mu) = 0;
  size_t delivered_held GUARDED_BY(mu) = 0;  // since the held results last ran out
  std::chrono::nanoseconds oldest_delivered GUARDED_BY(mu){0};
  std::mt19937_64 jitter GUARDED_BY(mu);

  // A thread about to be started: counted at once, and as covering one waiting result
  // until it first looks for work (Run).
  void CountStartingLocked() REQUIRES(mu) {
    ++threads;
    ++starting;
  }

  // Results wait that no idle or starting thread will take.
  bool Uncovered(Clock::time_point now) const REQUIRES(mu) {
    return ReadyLocked(now) > idle + starting && threads < options.max_in_flight;
  }
};

size_t ResultPoster::Pool::ReadyLocked(Clock::time_point now) const {
  if (!outage) return store.size();
  return !probing && store.held() > 0 && now >= next_try ? 1 : 0;
}

std::optional<ResultPoster::Pool::Work> ResultPoster::Pool::TakeLocked(Clock::time_point now) {
  if (!outage) {
    // Fresh results first; held ones fill the capacity that is left.
    if (std::optional<PendingResult> item = store.TakeFresh()) return Work{std::move(*item)};
    if (std::optional<PendingResult> item = store.TakeOldestHeld()) {
      ++retries_in_flight;
      return Work{std::move(*item), /*retry=*/true};
    }
    return std::nullopt;
  }
  if (ReadyLocked(now) == 0) return std::nullopt;
  // The newest result carries the newest Coordinators list.
  std::optional<PendingResult> item = store.TakeNewestHeld();
  probing = true;
  ++retries_in_flight;
  return Work{std::move(*item), /*retry=*/true, /*probe=*/true};
}

std::chrono::nanoseconds ResultPoster::Pool::BackoffLocked(
    std::optional<std::chrono::seconds> retry_after) {
  if (retry_after) {
    return std::clamp<std::chrono::nanoseconds>(*retry_after, options.retry_min,
                                                options.retry_after_max);
  }
  // Full jitter above the floor: the ceiling doubles with each failure up to retry_max.
  const int doublings = std::min(failures - 1, 30);
  const auto ceiling = std::min<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(options.retry_min) * (int64_t{1} << doublings), options.retry_max);
  const auto floor = std::chrono::nanoseconds(options.retry_min);
  std::uniform_int_distribution<int64_t> spread(0, (ceiling - floor).count());
  return floor + std::chrono::nanoseconds(spread(jitter));
}

std::vector<std::string> ResultPoster::Pool::DroppedLocked(
    const std::vector<PendingResult>& dropped) {
  std::vector<std::string> lines;
  for (const PendingResult& old : dropped) {
    if (outage && dropped_in_outage++ > 0) continue;
    lines.push_back(fmt::format("Dropped result of check {}: {} results waiting", *old.check_name,
                                store.size()));
  }
  return lines;
}

void ResultPoster::Pool::Post(PendingResult item) {
  std::vector<std::string> lines;
  {
    util::MutexLock lock(mu);
    // During an outage only the probe goes out: a fresh result waits with the held ones.
    lines = DroppedLocked(outage ? store.Hold(std::move(item)) : store.AddFresh(std::move(item)));
  }
  for (const std::string& line : lines) util::Log(line);
  Nudge();
}

void ResultPoster::Pool::SetRetryGranted(bool grant) {
  std::vector<PendingResult> dropped;
  {
    util::MutexLock lock(mu);
    if (granted == grant) return;
    granted = grant;
    if (!grant) {
      // Without the grant nothing may be sent twice: what is held goes.
      dropped = store.TakeAllHeld();
      outage = false;
      failures = 0;
      dropped_in_outage = 0;
      delivered_held = 0;
    }
  }
  if (!dropped.empty()) {
    util::Logf("Dropped {} held results: the Coordinators no longer grant retries", dropped.size());
  }
  Nudge();
  state_cv.notify_all();
}

void ResultPoster::Pool::Nudge() {
  bool start = false;
  bool arm = false;
  bool wake = false;
  {
    util::MutexLock lock(mu);
    const Clock::time_point now = Clock::now();
    wake = idle > 0 && ReadyLocked(now) > 0;
    // Idle threads each take one result; the first thread starts at once, more only
    // when results still wait a moment later.
    if (Uncovered(now)) {
      if (threads == 0 || options.timers == nullptr || options.growth_delay.count() <= 0) {
        CountStartingLocked();
        start = true;
      } else if (!growth_armed) {
        growth_armed = true;
        arm = true;
      }
    }
  }
  // Woken after the lock is released, so the posting thread does not wake only to wait
  // for it. One thread is enough: a thread that takes work while more is ready wakes
  // the next (Run), so a burst wakes as many threads as it needs and no more.
  if (wake) work_cv.notify_one();
  if (start) StartThread();
  if (arm) ArmGrowth();
}

void ResultPoster::Pool::Grow() {
  bool start = false;
  {
    util::MutexLock lock(mu);
    growth_armed = false;
    if (Uncovered(Clock::now())) {
      CountStartingLocked();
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
      util::MutexLock lock(mu);
      growth_armed = false;
      if (!Uncovered(Clock::now())) return;
      CountStartingLocked();
    }
    StartThread();
  }
}

void ResultPoster::Pool::ArmWake(Clock::time_point at) {
  // Posting threads that wait idle, or none at all, learn of the next probe from this.
  if (options.timers == nullptr ||
      options.timers->Schedule(at, [self = shared_from_this()] { self->Nudge(); }) == 0) {
    // No timer thread: a posting thread that is still alive looks again after idle_exit.
    util::Log("Cannot schedule the next try of held results");
  }
}

void ResultPoster::Pool::ArmSummary() {
  if (options.timers == nullptr) return;
  options.timers->Schedule(Clock::now() + options.summary_every,
                           [self = shared_from_this()] { self->Summarise(); });
}

void ResultPoster::Pool::Summarise() {
  std::string line;
  {
    util::MutexLock lock(mu);
    if (!outage) {
      summary_armed = false;
      return;
    }
    const auto next = probing ? std::chrono::nanoseconds(0) : next_try - Clock::now();
    line = fmt::format("Holding {} results for Coordinators, next try in {}, last error: {}",
                       store.held(), ShortDuration(next), last_error);
    if (dropped_in_outage > 0) {
      line += fmt::format(" ({} oldest dropped so far)", dropped_in_outage);
    }
  }
  util::Log(line);
  ArmSummary();
}

// Starts a posting thread already counted in `threads`.
void ResultPoster::Pool::StartThread() {
  util::Status s = util::StartDetachedThread([self = shared_from_this()] { self->Run(); },
                                             options.stack_bytes, "post");
  if (!s.ok()) {
    {
      util::MutexLock lock(mu);
      --threads;
      --starting;
    }
    state_cv.notify_all();
    // The result stays queued for a running thread or the next Post.
    util::Logf("Cannot start a posting thread: {}", s.message());
  }
}

void ResultPoster::Pool::Run() {
  util::MutexLock lock(mu);
  --starting;
  while (true) {
    if (std::optional<Work> work = TakeLocked(Clock::now())) {
      ++busy;
      const bool more = idle > 0 && ReadyLocked(Clock::now()) > 0;
      lock.Unlock();
      if (more) work_cv.notify_one();
      Deliver(std::move(*work));
      lock.Lock();
      --busy;
      state_cv.notify_all();
      continue;
    }
    ++idle;
    bool ready = lock.WaitFor(work_cv, options.idle_exit,
                              [&]() REQUIRES(mu) { return ReadyLocked(Clock::now()) > 0; });
    --idle;
    if (!ready) {
      --threads;
      state_cv.notify_all();
      return;
    }
  }
}

void ResultPoster::Pool::Deliver(Work work) {
  const PendingResult& item = work.item;
  PostOutcome outcome;
  try {
    outcome = sender->Send(*item.endpoints, item.result, work.retry);
  } catch (const std::exception& e) {
    // Nothing may end a posting thread abruptly; report it like any failed post.
    outcome = PostOutcome::Final(util::Status::Error(e.what()));
  }

  std::vector<std::string> lines;
  bool nudge = false;
  std::optional<Clock::time_point> wake_at;
  bool arm_summary = false;
  {
    util::MutexLock lock(mu);
    const Clock::time_point now = Clock::now();
    if (work.probe) probing = false;
    if (work.retry) --retries_in_flight;
    if (outcome.status.ok()) {
      if (!work.retry) {
        lines.push_back(fmt::format("Recorded {} result {}", *item.check_name,
                                    static_cast<int>(item.result.status)));
      } else {
        ++delivered_held;
        oldest_delivered = std::max<std::chrono::nanoseconds>(oldest_delivered, now - item.made);
      }
      if (outage) {
        // The Coordinators answer again: everything held drains at full speed.
        outage = false;
        failures = 0;
        dropped_in_outage = 0;
        nudge = true;
      }
      if (store.held() == 0 && retries_in_flight == 0 && delivered_held > 0) {
        lines.push_back(fmt::format("Delivered {} held results to Coordinators, the oldest {} old",
                                    delivered_held, ShortDuration(oldest_delivered)));
        delivered_held = 0;
        oldest_delivered = std::chrono::nanoseconds(0);
      }
    } else if (granted && outcome.may_pass) {
      if (!work.retry) lines.push_back(outcome.status.message());
      last_error = outcome.last_error.empty() ? outcome.status.message() : outcome.last_error;
      const bool starts_outage = !outage;
      if (starts_outage) {
        outage = true;
        failures = 0;
        dropped_in_outage = 0;
        // From now on only the probe goes out; what waits joins the held results.
        store.HoldAllFresh();
        if (!summary_armed) summary_armed = arm_summary = true;
      }
      // Posts that were already under way when the outage began fail alongside the
      // first: only that one and the probes set the pace of the retries.
      if (starts_outage || work.probe) {
        ++failures;
        next_try = now + BackoffLocked(outcome.retry_after);
        wake_at = next_try;
      }
      std::vector<std::string> dropped = DroppedLocked(store.Hold(work.item));
      lines.insert(lines.end(), dropped.begin(), dropped.end());
    } else {
      // Final, or no retry granted: as a post has always ended.
      if (work.retry) {
        lines.push_back(fmt::format(
            "Dropped held result of check {}: {}", *item.check_name,
            outcome.last_error.empty() ? outcome.status.message() : outcome.last_error));
      } else {
        lines.push_back(outcome.status.message());
      }
      if (outage) {
        // An answer that is final is an answer: the Coordinators are back.
        outage = false;
        failures = 0;
        dropped_in_outage = 0;
        nudge = true;
      }
    }
  }
  for (const std::string& line : lines) util::Log(line);
  if (arm_summary) ArmSummary();
  if (wake_at) ArmWake(*wake_at);
  if (nudge) Nudge();
}

ResultPoster::ResultPoster(std::shared_ptr<ResultSender> sender)
    : ResultPoster(std::move(sender), Options{}) {}

ResultPoster::ResultPoster(std::shared_ptr<ResultSender> sender, Options options)
    : pool_(std::make_shared<Pool>(std::move(sender), options)) {}

void ResultPoster::Post(PendingResult item) const { pool_->Post(std::move(item)); }

void ResultPoster::SetRetryGranted(bool granted) const { pool_->SetRetryGranted(granted); }

size_t ResultPoster::threads() const {
  util::MutexLock lock(pool_->mu);
  return pool_->threads;
}

size_t ResultPoster::waiting() const {
  util::MutexLock lock(pool_->mu);
  return pool_->store.size();
}

size_t ResultPoster::held() const {
  util::MutexLock lock(pool_->mu);
  return pool_->store.held();
}

size_t ResultPoster::in_flight() const {
  util::MutexLock lock(pool_->mu);
  return pool_->busy;
}

bool ResultPoster::WaitUntilIdle(Clock::time_point deadline) const {
  util::MutexLock lock(pool_->mu);
  return lock.WaitUntil(pool_->state_cv, deadline, [&]() REQUIRES(pool_->mu) {
    return pool_->store.size() == 0 && pool_->busy == 0;
  });
}

bool ResultPoster::WaitUntilNoThreads(Clock::time_point deadline) const {
  util::MutexLock lock(pool_->mu);
  return lock.WaitUntil(pool_->state_cv, deadline,
                        [&]() REQUIRES(pool_->mu) { return pool_->threads == 0; });
}

}  // namespace taviro::scheduling
