#include "scheduling/check_registry.h"

#include <set>
#include <vector>

#include "util/logging.h"

namespace taviro::scheduling {

CheckRegistry::CheckRegistry(CheckRunner run, const ResultPoster& poster)
    : CheckRegistry(std::move(run), poster, Options{}) {}

CheckRegistry::CheckRegistry(CheckRunner run, const ResultPoster& poster, Options options)
    : context_{std::move(run), poster, options.timers ? options.timers : &TimerQueue::Default()},
      options_(options) {}

void CheckRegistry::UpdateChecks(const model::AgentConfig& config) {
  // Built before the lock: the later of two checks with one ID replaces the earlier.
  std::map<model::Uuid, const model::Check*> all_checks;
  for (const model::Check& check : config.checks) all_checks[check.id] = &check;
  std::set<model::Uuid> seen;  // the IDs of running checks that are still listed
  std::vector<model::Uuid> stopped;

  std::lock_guard<std::mutex> lock(rcs_lock_);
  if (stopped_) {
    util::Log("Checks are stopped; configuration not applied");
    return;
  }
  for (auto& [id, entry] : running_) {
    auto listed = all_checks.find(id);
    CheckConfig record;
    if (listed != all_checks.end()) {
      record.check = *listed->second;
      record.subject_id = config.id;
      record.coordinators = config.coordinators;
      record.active = true;
    }
    // A worker that has not yet taken an earlier record is still in a run that outlasted
    // the limit: replace what it will find without waiting for it again.
    bool busy = entry.control->HasOffer();
    uint64_t ticket = entry.control->Offer(std::move(record));
    CheckInbox::HandOver handed =
        ticket == 0 ? CheckInbox::HandOver::kClosed
        : busy      ? CheckInbox::HandOver::kTimedOut
                    : entry.control->WaitTaken(ticket, Clock::now() + options_.handover_limit);
    if (handed == CheckInbox::HandOver::kTimedOut && !busy) LogBusy(entry);
    if (listed != all_checks.end() && handed != CheckInbox::HandOver::kClosed) {
      entry.name = listed->second->name;
      seen.insert(id);
    } else {
      // Unlisted, or its worker is gone (it then gets a new one below).
      stopped.push_back(id);
    }
  }
  for (const model::Uuid& id : stopped) running_.erase(id);
  for (const auto& [id, check] : all_checks) {
    if (!seen.count(id)) AddCheckLocked(*check, config);
  }
}

void CheckRegistry::AddCheckLocked(const model::Check& check, const model::AgentConfig& config) {
  util::Logf("Adding check {}", check.name);
  CheckConfig initial;
  initial.check = check;
  initial.subject_id = config.id;
  initial.coordinators = config.coordinators;
  initial.active = true;
  auto control = std::make_shared<CheckInbox>();

  {
    std::lock_guard<std::mutex> lock(liveness_->mu);
    ++liveness_->count;
  }
  auto body = [initial = std::move(initial), control, context = context_,
               liveness = liveness_]() mutable {
    RepeatCheck(std::move(initial), control, context);
    {
      std::lock_guard<std::mutex> lock(liveness->mu);
      --liveness->count;
    }
    liveness->cv.notify_all();
  };
  util::Status s = util::StartDetachedThread(std::move(body), options_.worker_stack_bytes, "check");
  if (!s.ok()) {
    {
      std::lock_guard<std::mutex> lock(liveness_->mu);
      --liveness_->count;
    }
    liveness_->cv.notify_all();
    // Not registered, so the next configuration tries again.
    util::Logf("Cannot start check {}: {}", check.name, s.message());
    return;
  }
  running_[check.id] = RunningCheck{std::move(control), check.name};
}

void CheckRegistry::StopAllChecks() {
  std::lock_guard<std::mutex> lock(rcs_lock_);
  stopped_ = true;
  // Every worker is told at once; then each hand-over is awaited against one deadline.
  std::vector<std::pair<const RunningCheck*, uint64_t>> offers;
  for (const auto& [id, entry] : running_) {
    uint64_t ticket = entry.control->Offer(CheckConfig::Stop());
    if (ticket != 0) offers.emplace_back(&entry, ticket);
  }
  Clock::time_point deadline = Clock::now() + options_.handover_limit;
  for (const auto& [entry, ticket] : offers) {
    if (entry->control->WaitTaken(ticket, deadline) == CheckInbox::HandOver::kTimedOut) {
      LogBusy(*entry);
    }
  }
}

void CheckRegistry::LogBusy(const RunningCheck& entry) {
  util::Logf("Check {} is still running; it takes its new instructions when the run ends",
             entry.name);
}

size_t CheckRegistry::size() const {
  std::lock_guard<std::mutex> lock(rcs_lock_);
  return running_.size();
}

size_t CheckRegistry::live_workers() const {
  std::lock_guard<std::mutex> lock(liveness_->mu);
  return liveness_->count;
}

bool CheckRegistry::WaitUntilWorkersEnded(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(liveness_->mu);
  return liveness_->cv.wait_until(lock, deadline, [&] { return liveness_->count == 0; });
}

}  // namespace taviro::scheduling
