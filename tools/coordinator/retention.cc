/*
 * Runs the retention loop on a thread of its own. Start launches Run, which does one removal round
 * at once and then one per `period`. Each round deletes, batch by batch through the store, the
 * results whose arrival stamp is older than now minus `age`. Stop sets `stopped_` under `mu_` and
 * notifies `cv_`; that ends any Pause early, whether between rounds or between batches, so Pause
 * returns false and the thread leaves before Join.
 */
#include "tools/coordinator/retention.h"

#include "model/duration_text.h"
#include "model/time_text.h"
#include "util/logging.h"

namespace taviro::coordinator_server {

Retention::Retention(Store* store, std::chrono::seconds age, std::chrono::milliseconds period,
                     int batch)
    : store_(store), age_(age), period_(period), batch_(batch < 1 ? 1 : batch) {}

Retention::~Retention() { Stop(); }

util::Status Retention::Start() {
  return thread_.Start([this] { Run(); }, util::kSmallStackBytes, "retention");
}

void Retention::Stop() {
  {
    util::MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  thread_.Join();
}

bool Retention::Pause(std::chrono::milliseconds d) {
  util::MutexLock lock(mu_);
  return !lock.WaitFor(cv_, d, [this]() REQUIRES(mu_) { return stopped_; });
}

void Retention::Run() {
  do {
    if (!RemoveOld()) return;
  } while (Pause(period_));
}

bool Retention::RemoveOld() {
  // Arrival times are wall-clock stamps, so the cutoff is one too.
  model::Time now = model::Time::Now();
  model::Time cutoff =
      model::Time::FromUnixNanos((now.unix_seconds - age_.count()) * model::kSecond + now.nanos);
  int total = 0;
  while (true) {
    int removed = 0;
    util::Status s = store_->RemoveResultsReceivedBefore(cutoff, batch_, &removed);
    if (!s.ok()) {
      util::Logf("Cannot remove old results: {}", s.message());
      break;
    }
    total += removed;
    // A short batch means nothing older is left. For example, 20 old results in batches of 7 go as
    // 7, 7 and 6, and the round stops after the 6.
    if (removed < batch_) break;
    if (!Pause(std::chrono::milliseconds(20))) return false;
  }
  if (total > 0) {
    util::Logf("Removed {} results received before {}", total, model::DisplayTime(cutoff));
  }
  return true;
}

}  // namespace taviro::coordinator_server
