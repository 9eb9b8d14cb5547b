#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model/records.h"
#include "scheduling/result_store.h"
#include "scheduling/timer_queue.h"
#include "util/status.h"
#include "util/thread.h"

namespace taviro::scheduling {

// Posts one result to a list of Coordinator endpoints (the agent wires the coordinator
// client's SendObject("POST", "/checkresults", ...)). The status's message is what gets
// logged on failure. Called from posting threads, several at once.
class ResultSender {
 public:
  virtual ~ResultSender() = default;
  virtual util::Status Send(const std::vector<std::string>& endpoints,
                            const model::CheckResult& result) = 0;
};

// Posts results in the background, bounded: at most `max_in_flight` posts at once, each
// on a posting thread of its own (small stack), started on demand; further results wait
// in a FIFO of at most `max_waiting` results and `max_waiting_bytes` (ResultStore). The first
// thread starts at once; while every thread is busy and results wait, one more starts every
// `growth_delay`, so that a burst of results that one thread drains in a few milliseconds does not
// start a thread each (every thread keeps its stack pages and its connection). When the FIFO is
// full the oldest waiting result is dropped and one line names its check. A posting thread that
// finds nothing to do for `idle_exit` ends, so an idle agent keeps none. A dead or hung Coordinator
// therefore costs at most `max_in_flight` threads and `max_waiting` results.
//
// Each post logs the sender's error text alone as one line, or "Recorded <name> result
// <status number>". There is no retry.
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
    TimerQueue* timers = &TimerQueue::Default();  // must outlive the pool
    size_t stack_bytes = util::kSmallStackBytes;
  };

  explicit ResultPoster(std::shared_ptr<ResultSender> sender);
  ResultPoster(std::shared_ptr<ResultSender> sender, Options options);

  // Queues `item` for posting; never waits for the post.
  void Post(PendingResult item) const;

  // For diagnostics and tests.
  size_t threads() const;    // posting threads alive
  size_t waiting() const;    // results queued, not yet being posted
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
