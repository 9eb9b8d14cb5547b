#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "model/records.h"
#include "scheduling/check_config.h"
#include "scheduling/check_inbox.h"
#include "scheduling/check_worker.h"
#include "scheduling/result_poster.h"
#include "util/mutex.h"
#include "util/thread.h"
#include "util/thread_annotations.h"

namespace taviro::scheduling {

// The checks that have a running worker, kept in line with each configuration.
// One worker thread per check (small stack), keyed by the check's ID. The registry talks
// to a worker only by handing CheckConfig records over the worker's unbuffered control
// queue; the records of one configuration share one immutable copy of each check's
// definition and one of the Coordinators list.
//
// Threads: UpdateChecks is called by the configuration task only, StopAllChecks once by
// the main thread at shutdown; both may run at once (they serialize on the registry's
// lock). size() and the waits are for any thread. Workers never call the registry.
class CheckRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // How long one hand-over may wait for a worker that is in the middle of a run. When
    // it runs out, one line is logged, the record stays offered (the worker takes it when
    // its run ends) and the registry goes on, so a run that never ends cannot hold up
    // reconfiguration and the orderly stop for good.
    std::chrono::milliseconds handover_limit{60000};
    size_t worker_stack_bytes = util::kSmallStackBytes;
    // For a process that ends right after StopAllChecks: a worker that has taken the
    // final stop (and logged its line) sleeps until the process ends rather than ending
    // its thread. Thousands of threads that each return their stack and malloc cache
    // cost several times what the process's end takes to end them all at once.
    bool keep_threads_after_final_stop = false;
  };

  // `run` runs one check of its kind (on worker threads, several at once); results go
  // to `poster` (the registry and its workers keep copies of the handle).
  CheckRegistry(CheckRunner run, const ResultPoster& poster);
  CheckRegistry(CheckRunner run, const ResultPoster& poster, Options options);
  CheckRegistry(const CheckRegistry&) = delete;
  CheckRegistry& operator=(const CheckRegistry&) = delete;

  // Brings the running workers in line with `config` (its ID, Coordinators and Checks):
  // listed checks with a worker get an update (also when nothing changed), unlisted ones
  // a stop and leave the registry, new ones get a worker ("Adding check <name>"). Of
  // several checks with the same ID the last one counts. Every record is offered, and
  // every new worker started, before any hand-over is waited for; returns once every
  // hand-over is taken, or the one limit for all of them ran out, or BeginStop was
  // called. `config` is only read. Ignored after BeginStop or StopAllChecks.
  // The workers share `config` itself: each check's record points into it, so no check
  // definition is copied; the configuration lives while a worker or result uses it.
  void UpdateChecks(std::shared_ptr<const model::AgentConfig> config) EXCLUDES(rcs_lock_);
  // As above, with a shared copy of `config`.
  void UpdateChecks(const model::AgentConfig& config) EXCLUDES(rcs_lock_);

  // The orderly stop has begun: an UpdateChecks in progress stops waiting for busy
  // workers and returns (what it offered stays offered), later ones apply nothing.
  // Returns at once; safe from any thread, also while UpdateChecks holds the lock.
  void BeginStop() EXCLUDES(awaited_mu_);

  // BeginStop, then hands every worker a stop message and returns once each has taken
  // it and logged its stop line (or the hand-over limit ran out, one limit for all);
  // does not wait for the worker threads to end (with keep_threads_after_final_stop
  // they never do). Final.
  void StopAllChecks() EXCLUDES(rcs_lock_);

  // Number of registry entries.
  size_t size() const EXCLUDES(rcs_lock_);
  // Worker threads still alive (ended workers are no longer counted).
  size_t live_workers() const;
  // Waits until every worker thread has ended; false when `deadline` passed first.
  // The agent does not need it; tests and an orderly exit that wants to wait do.
  bool WaitUntilWorkersEnded(Clock::time_point deadline) const;

 private:
  struct RunningCheck {
    std::shared_ptr<CheckInbox> control;
    std::shared_ptr<const model::Check> check;  // its name is for log lines of the registry
  };
  // Counts live workers; shared with them so it outlives the registry if need be.
  // Workers that end together (a stop of thousands) do not queue on a shared lock:
  // only the last one takes it, to wake the waiters.
  struct Liveness {
    util::Mutex mu;
    std::condition_variable cv;
    std::atomic<size_t> count{0};
    // Set by a StopAllChecks that keeps the threads: workers that end sleep for good.
    std::atomic<bool> keep_threads{false};
    void Add();
    void Remove();
  };

  // Registers and starts a worker for `check` (addCheck). REQUIRES: rcs_lock_ held.
  void AddCheckLocked(std::shared_ptr<const model::Check> check, const model::Uuid& subject_id,
                      const SharedEndpoints& coordinators) REQUIRES(rcs_lock_);
  // Waits until `entry`'s worker takes the record of `ticket`, `deadline` passes or
  // the stop begins; logs a hand-over that ran out of time. REQUIRES: rcs_lock_ held.
  CheckInbox::HandOver WaitForHandOver(const RunningCheck& entry, uint64_t ticket, bool was_busy,
                                       Clock::time_point deadline) REQUIRES(rcs_lock_);
  // Logs a hand-over whose limit ran out.
  static void LogBusy(const RunningCheck& entry);

  // One for every worker, shared rather than copied into each.
  const std::shared_ptr<const WorkerContext> context_;
  const Options options_;
  const std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();

  // rcsLock: the only lock of check scheduling held while waiting (for hand-overs).
  // Never taken by a worker.
  mutable util::Mutex rcs_lock_;
  std::map<model::Uuid, RunningCheck> running_ GUARDED_BY(rcs_lock_);
  bool stopped_ GUARDED_BY(rcs_lock_) = false;

  // Set by BeginStop; read by the waits of UpdateChecks.
  std::atomic<bool> stopping_{false};
  // The inbox UpdateChecks is waiting on, so that BeginStop can wake that wait.
  util::Mutex awaited_mu_;
  std::shared_ptr<CheckInbox> awaited_ GUARDED_BY(awaited_mu_);
};

}  // namespace taviro::scheduling
