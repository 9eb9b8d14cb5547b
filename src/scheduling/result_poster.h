#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "scheduling/result_store.h"
#include "scheduling/timer_queue.h"
#include "util/status.h"
#include "util/thread.h"

namespace taviro::scheduling {

// How one post ended.
struct PostOutcome {
  util::Status status;  // OK, or the error whose text is logged
  // A failure that may pass (no connection, no answer in time, a reset, 5xx, 408, 429):
  // the same result may be sent again later.
  bool may_pass = false;
  std::optional<std::chrono::seconds> retry_after;  // asked for by a 429 or 503
  std::string last_error;                           // the last attempt's error text

  // A failure that trying again will not change (or that was never granted a retry).
  static PostOutcome Final(util::Status status) {
    PostOutcome outcome;
    outcome.status = std::move(status);
    return outcome;
  }
  // A failure that may pass.
  static PostOutcome Passing(util::Status status, std::string last_error,
                             std::optional<std::chrono::seconds> retry_after = std::nullopt) {
    PostOutcome outcome;
    outcome.status = std::move(status);
    outcome.may_pass = true;
    outcome.retry_after = retry_after;
    outcome.last_error = std::move(last_error);
    return outcome;
  }
};

// Posts one result to a list of Coordinator endpoints (the agent wires the coordinator
// client's SendObject("POST", "/checkresults", ...)). A `quiet` post is a retry: it logs
// nothing per attempt. Called from posting threads, several at once.
class ResultSender {
 public:
  virtual ~ResultSender() = default;
  virtual PostOutcome Send(const std::vector<std::string>& endpoints,
                           const model::CheckResult& result, bool quiet) = 0;
};

// Posts results in the background, bounded: at most `max_in_flight` posts at once, each
// on a posting thread of its own (small stack), started on demand; further results wait
// in a ResultStore of at most `max_waiting` results and `max_waiting_bytes`. The first
// thread starts at once; while every thread is busy and results wait, one more starts
// every `growth_delay`, so that a burst of results that one thread drains in a few
// milliseconds does not start a thread each (every thread keeps its stack pages and its
// connection). When the store is full the oldest waiting result is dropped and one line
// names its check. A posting thread that finds nothing to do for `idle_exit` ends, so an
// idle agent keeps none. A dead or hung Coordinator therefore costs at most
// `max_in_flight` threads and the store's bounds.
//
// Without a retry grant (SetRetryGranted), each result is posted once: the post logs the
// sender's error text alone as one line, or "Recorded <name> result <status number>",
// and a failed result is dropped.
//
// With the grant, a result whose post failed for a reason that may pass is held (same
// ID and time) and the poster is in an outage until a post succeeds or fails for good:
//  - during an outage, fresh results join the held ones without an attempt of their
//    own, and one probe at a time (the newest held result) is sent, after a wait that
//    grows from `retry_min` to `retry_max` with full jitter, or as long as a Retry-After
//    asked (at most `retry_after_max`);
//  - once a probe succeeds, held results drain at full speed, fresh results first;
//  - held results count against the same bounds; during an outage a drop logs one line
//    and later drops are counted in the summary;
//  - logging: the failed first attempts log as without the grant; then every
//    `summary_every` "Holding <n> results for Coordinators, next try in <d>, last error:
//    <e>"; when the held results are all delivered, one line with their number and the
//    oldest one's age. Retries log nothing else.
// Held results live only in memory: they are lost when the process ends.
//
// A ResultPoster is a handle: copies share one pool, and the pool lives as long as any
// copy or any of its threads, so posting threads may outlive every handle (the process
// may end while they run). Thread-safe.
class ResultPoster {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {  // counts below 1 count as 1
    size_t max_in_flight = 64;
    size_t max_waiting = 10000;
    size_t max_waiting_bytes = size_t{64} << 20;
    std::chrono::milliseconds idle_exit{5000};
    std::chrono::milliseconds growth_delay{2};
    std::chrono::milliseconds retry_min{1000};
    std::chrono::milliseconds retry_max{60000};
    std::chrono::milliseconds retry_after_max{300000};
    std::chrono::milliseconds summary_every{30000};
    TimerQueue* timers = &TimerQueue::Default();  // must outlive the pool
    size_t stack_bytes = util::kSmallStackBytes;
  };

  explicit ResultPoster(std::shared_ptr<ResultSender> sender);
  ResultPoster(std::shared_ptr<ResultSender> sender, Options options);

  // Queues `item` for posting; never waits for the post.
  void Post(PendingResult item) const;

  // Whether the Coordinators grant retries (the configuration's delivery grant). Taking
  // the grant back drops every held result, with one line.
  void SetRetryGranted(bool granted) const;

  // For diagnostics and tests.
  size_t threads() const;    // posting threads alive
  size_t waiting() const;    // results queued or held, not yet being posted
  size_t held() const;       // of those, results held for a retry
  size_t in_flight() const;  // posts under way
  // Waits until nothing is waiting or being posted; false when `deadline` passed first.
  bool WaitUntilIdle(Clock::time_point deadline) const;
  // Waits until every posting thread has ended; false when `deadline` passed first.
  bool WaitUntilNoThreads(Clock::time_point deadline) const;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace taviro::scheduling
