#include "scheduling/check_registry.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "util/logging.h"
#include "util/mutex.h"

namespace taviro::scheduling {

CheckRegistry::CheckRegistry(CheckRunner run, const ResultPoster& poster)
    : CheckRegistry(std::move(run), poster, Options{}) {}

CheckRegistry::CheckRegistry(CheckRunner run, const ResultPoster& poster, Options options)
    : context_(std::make_shared<const WorkerContext>(WorkerContext{std::move(run), poster})),
      options_(options) {}

namespace {

// How the hand-over of an offered record ended. A worker that had not yet taken an
// earlier record is still in a run that outlasted the limit: it is not waited for again
// (what it will find has just been replaced).
CheckInbox::HandOver AwaitHandOver(CheckInbox& inbox, uint64_t ticket, bool was_busy,
                                   CheckInbox::Clock::time_point deadline,
                                   const std::atomic<bool>& abandon) {
  if (ticket == 0) return CheckInbox::HandOver::kClosed;
  if (was_busy) return CheckInbox::HandOver::kTimedOut;
  return inbox.WaitTaken(ticket, deadline, &abandon);
}

}  // namespace

void CheckRegistry::UpdateChecks(const model::AgentConfig& config) {
  UpdateChecks(std::make_shared<const model::AgentConfig>(config));
}

void CheckRegistry::UpdateChecks(std::shared_ptr<const model::AgentConfig> config) {
  // Built before the lock, sorted by ID: the later of two checks with one ID replaces
  // the earlier. Each record shares the configuration itself rather than a copy of its
  // check, and one shared copy of the Coordinators list serves every record, run and
  // result of this configuration. One vector, not a node per check: thousands of small
  // blocks freed right after would stay behind as holes among the workers' own.
  std::vector<std::shared_ptr<const model::Check>> all_checks;
  all_checks.reserve(config->checks.size());
  for (const model::Check& check : config->checks) all_checks.emplace_back(config, &check);
  std::stable_sort(all_checks.begin(), all_checks.end(),
                   [](const auto& a, const auto& b) { return a->id < b->id; });
  // Of a run of equal IDs keep the last: reverse, keep the first of each run, reverse.
  std::reverse(all_checks.begin(), all_checks.end());
  all_checks.erase(std::unique(all_checks.begin(), all_checks.end(),
                               [](const auto& a, const auto& b) { return a->id == b->id; }),
                   all_checks.end());
  std::reverse(all_checks.begin(), all_checks.end());
  auto find = [&all_checks](const model::Uuid& id) -> const std::shared_ptr<const model::Check>* {
    auto it =
        std::lower_bound(all_checks.begin(), all_checks.end(), id,
                         [](const auto& check, const model::Uuid& key) { return check->id < key; });
    return it != all_checks.end() && (*it)->id == id ? &*it : nullptr;
  };
  const SharedEndpoints coordinators = ShareEndpoints(config->coordinators);
  const model::Uuid& subject_id = config->id;

  util::MutexLock lock(rcs_lock_);
  if (stopped_ || stopping_.load()) {
    util::Log("Checks are stopped; configuration not applied");
    return;
  }
  // Every worker is offered its record before any is waited for, and new checks start
  // at once: a reconciliation waits at most for the longest single run, never for the
  // sum of the runs in progress.
  struct Offer {
    model::Uuid id;
    RunningCheck* entry;
    uint64_t ticket;
    bool was_busy;
    bool listed;
  };
  std::vector<Offer> offers;
  offers.reserve(running_.size());
  for (auto& [id, entry] : running_) {
    const std::shared_ptr<const model::Check>* found = find(id);
    const bool still_listed = found != nullptr;
    CheckConfig record =
        still_listed ? CheckConfig::Run(*found, subject_id, coordinators) : CheckConfig::Stop();
    if (still_listed) entry.check = *found;
    const bool was_busy = entry.control->HasOffer();
    const uint64_t ticket = entry.control->Offer(std::move(record));
    offers.push_back(Offer{id, &entry, ticket, was_busy, still_listed});
  }
  for (const std::shared_ptr<const model::Check>& check : all_checks) {
    if (!running_.count(check->id)) AddCheckLocked(check, subject_id, coordinators);
  }

  const Clock::time_point deadline = Clock::now() + options_.handover_limit;
  std::vector<model::Uuid> restart;  // listed, but the worker has ended
  for (const Offer& offer : offers) {
    CheckInbox::HandOver handed =
        WaitForHandOver(*offer.entry, offer.ticket, offer.was_busy, deadline);
    if (handed == CheckInbox::HandOver::kClosed || !offer.listed) {
      running_.erase(offer.id);
      if (handed == CheckInbox::HandOver::kClosed && offer.listed) restart.push_back(offer.id);
    }
  }
  for (const model::Uuid& id : restart) AddCheckLocked(*find(id), subject_id, coordinators);
}

CheckInbox::HandOver CheckRegistry::WaitForHandOver(const RunningCheck& entry, uint64_t ticket,
                                                    bool was_busy, Clock::time_point deadline) {
  {
    util::MutexLock lock(awaited_mu_);
    awaited_ = entry.control;
  }
  CheckInbox::HandOver handed =
      AwaitHandOver(*entry.control, ticket, was_busy, deadline, stopping_);
  {
    util::MutexLock lock(awaited_mu_);
    awaited_.reset();
  }
  // At a stop nobody needs to hear that a run is still going.
  if (handed == CheckInbox::HandOver::kTimedOut && !was_busy && !stopping_.load()) LogBusy(entry);
  return handed;
}

void CheckRegistry::BeginStop() {
  stopping_.store(true);
  std::shared_ptr<CheckInbox> awaited;
  {
    util::MutexLock lock(awaited_mu_);
    awaited = awaited_;
  }
  if (awaited) awaited->Wake();
}

void CheckRegistry::AddCheckLocked(std::shared_ptr<const model::Check> check,
                                   const model::Uuid& subject_id,
                                   const SharedEndpoints& coordinators) {
  util::Logf("Adding check {}", check->name);
  CheckConfig initial = CheckConfig::Run(check, subject_id, coordinators);
  auto control = std::make_shared<CheckInbox>();

  liveness_->Add();
  auto body = [initial = std::move(initial), control, context = context_,
               liveness = liveness_]() mutable {
    RepeatCheck(std::move(initial), control, *context);
    if (liveness->keep_threads.load()) {
      // The process is about to end; nothing is held here any more.
      for (;;) ::pause();
    }
    liveness->Remove();
  };
  util::Status s = util::StartDetachedThread(std::move(body), options_.worker_stack_bytes, "check");
  if (!s.ok()) {
    liveness_->Remove();
    // Not registered, so the next configuration tries again.
    util::Logf("Cannot start check {}: {}", check->name, s.message());
    return;
  }
  const model::Uuid id = check->id;
  running_[id] = RunningCheck{std::move(control), std::move(check)};
}

void CheckRegistry::StopAllChecks() {
  BeginStop();
  util::MutexLock lock(rcs_lock_);
  stopped_ = true;
  if (options_.keep_threads_after_final_stop) liveness_->keep_threads.store(true);
  // Every worker is told at once; then each hand-over is awaited against one deadline.
  std::vector<std::pair<const RunningCheck*, uint64_t>> offers;
  for (const auto& [id, entry] : running_) {
    uint64_t ticket = entry.control->Offer(CheckConfig::Stop());
    if (ticket != 0) offers.emplace_back(&entry, ticket);
  }
  Clock::time_point deadline = Clock::now() + options_.handover_limit;
  for (const auto& [entry, ticket] : offers) {
    const CheckInbox::HandOver handed = entry->control->WaitTaken(ticket, deadline, nullptr);
    if (handed == CheckInbox::HandOver::kTimedOut) {
      LogBusy(*entry);
    } else if (handed == CheckInbox::HandOver::kTaken) {
      // The worker logs its stop line, then closes its inbox: once every inbox is
      // closed, a process that ends at once loses none of those lines.
      entry->control->WaitClosed(deadline);
    }
  }
}

void CheckRegistry::LogBusy(const RunningCheck& entry) {
  util::Logf("Check {} is still running; it takes its new instructions when the run ends",
             entry.check->name);
}

size_t CheckRegistry::size() const {
  util::MutexLock lock(rcs_lock_);
  return running_.size();
}

void CheckRegistry::Liveness::Add() { count.fetch_add(1); }

void CheckRegistry::Liveness::Remove() {
  if (count.fetch_sub(1) != 1) return;
  // The last one: taking the lock orders the count before the notification, so a
  // waiter between its look and its sleep cannot miss it.
  { util::MutexLock lock(mu); }
  cv.notify_all();
}

size_t CheckRegistry::live_workers() const { return liveness_->count.load(); }

bool CheckRegistry::WaitUntilWorkersEnded(Clock::time_point deadline) const {
  util::MutexLock lock(liveness_->mu);
  return lock.WaitUntil(liveness_->cv, deadline, [&] { return liveness_->count.load() == 0; });
}

}  // namespace taviro::scheduling
