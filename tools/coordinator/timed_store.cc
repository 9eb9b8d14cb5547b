/*
 * Wraps a Store so that each data call is timed on a steady clock and reported to
 * CoordinatorMetrics under an operation label, and the inner store's status is returned unchanged.
 * Every override goes through Timed, which runs a lambda that captures the arguments by reference.
 * The inner store therefore fills the caller's output pointers directly. Several calls share one
 * label, so the histogram cannot tell them apart.
 */
#include "tools/coordinator/timed_store.h"

#include <chrono>

namespace taviro::coordinator_server {

using Operation = CoordinatorMetrics::StoreOperation;

TimedStore::TimedStore(std::unique_ptr<Store> store, CoordinatorMetrics* metrics)
    : store_(std::move(store)), metrics_(metrics) {}

template <typename Call>
util::Status TimedStore::Timed(Operation operation, Call call) {
  // A steady clock is used so that wall-clock adjustments during the call cannot skew or negate
  // the measured duration.
  const auto start = std::chrono::steady_clock::now();
  util::Status s = call();
  // The duration is recorded whether the call succeeded or failed, so errors count toward store
  // latency too.
  metrics_->StoreCall(operation, std::chrono::steady_clock::now() - start);
  return s;
}

// Close is forwarded without timing and has no operation label.
void TimedStore::Close() { store_->Close(); }

util::Status TimedStore::FindSubject(const std::string& name, Subject* out) {
  return Timed(Operation::kFindSubject, [&] { return store_->FindSubject(name, out); });
}

util::Status TimedStore::FindSubjectById(const model::Uuid& id, Subject* out) {
  // Lookups by id and by name are reported under the same kFindSubject label.
  return Timed(Operation::kFindSubject, [&] { return store_->FindSubjectById(id, out); });
}

util::Status TimedStore::RegisterSubject(const std::string& name,
                                         const std::vector<std::string>& roles,
                                         const model::Time& now, Subject* out) {
  return Timed(Operation::kRegisterSubject,
               [&] { return store_->RegisterSubject(name, roles, now, out); });
}

util::Status TimedStore::ListSubjects(std::vector<Subject>* out) {
  return Timed(Operation::kListSubjects, [&] { return store_->ListSubjects(out); });
}

util::Status TimedStore::AddResult(const model::CheckResult& result, const model::Time& received,
                                   bool* inserted) {
  return Timed(Operation::kAddResult,
               [&] { return store_->AddResult(result, received, inserted); });
}

util::Status TimedStore::LatestResult(const model::Uuid& subject, const model::Uuid& check,
                                      std::optional<StoredResult>* out) {
  return Timed(Operation::kLatestResult, [&] { return store_->LatestResult(subject, check, out); });
}

util::Status TimedStore::LatestResults(std::vector<StoredResult>* out) {
  // The bulk query shares kLatestResult with the single-pair lookup above.
  return Timed(Operation::kLatestResult, [&] { return store_->LatestResults(out); });
}

util::Status TimedStore::Strip(const model::Uuid& subject, const model::Uuid& check,
                               int64_t from_unix_seconds, int bucket_seconds, int buckets,
                               std::vector<StripBucket>* out) {
  return Timed(Operation::kStrip, [&] {
    return store_->Strip(subject, check, from_unix_seconds, bucket_seconds, buckets, out);
  });
}

util::Status TimedStore::RemoveResultsReceivedBefore(const model::Time& cutoff, int limit,
                                                     int* removed) {
  // Retention cleanup and FirstLoaded both fall under kOther and are not told apart in the
  // metrics.
  return Timed(Operation::kOther,
               [&] { return store_->RemoveResultsReceivedBefore(cutoff, limit, removed); });
}

util::Status TimedStore::FirstLoaded(const std::string& digest, const model::Time& now,
                                     model::Time* first) {
  return Timed(Operation::kOther, [&] { return store_->FirstLoaded(digest, now, first); });
}

}  // namespace taviro::coordinator_server
