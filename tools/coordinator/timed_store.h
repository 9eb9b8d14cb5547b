/*
 * Declares the timing wrapper: it owns the wrapped store, only points at the metrics, and routes
 * each timed override through one private helper.
 */
#pragma once

#include <memory>

#include "tools/coordinator/metrics.h"
#include "tools/coordinator/store.h"

namespace taviro::coordinator_server {

// A Store that forwards every call to another and records how long it took in
// `metrics`' store latency histogram. As thread-safe as the store it wraps.
class TimedStore : public Store {
 public:
  // `metrics` must outlive this store.
  TimedStore(std::unique_ptr<Store> store, CoordinatorMetrics* metrics);

  // Forwarded as is; unlike the other overrides it is not timed.
  void Close() override;
  util::Status FindSubject(const std::string& name, Subject* out) override;
  util::Status FindSubjectById(const model::Uuid& id, Subject* out) override;
  util::Status RegisterSubject(const std::string& name, const std::vector<std::string>& roles,
                               const model::Time& now, Subject* out) override;
  util::Status ListSubjects(std::vector<Subject>* out) override;
  util::Status AddResult(const model::CheckResult& result, const model::Time& received,
                         bool* inserted) override;
  util::Status LatestResult(const model::Uuid& subject, const model::Uuid& check,
                            std::optional<StoredResult>* out) override;
  util::Status LatestResults(std::vector<StoredResult>* out) override;
  util::Status Strip(const model::Uuid& subject, const model::Uuid& check,
                     int64_t from_unix_seconds, int bucket_seconds, int buckets,
                     std::vector<StripBucket>* out) override;
  util::Status RemoveResultsReceivedBefore(const model::Time& cutoff, int limit,
                                           int* removed) override;
  util::Status FirstLoaded(const std::string& digest, const model::Time& now,
                           model::Time* first) override;

 private:
  // Runs `call`, reports its elapsed time under `operation`, and returns its status; defined only
  // in the .cc, where all its uses live.
  template <typename Call>
  util::Status Timed(CoordinatorMetrics::StoreOperation operation, Call call);

  // Owned; it is destroyed with the wrapper and is never reseated.
  const std::unique_ptr<Store> store_;
  // Not owned; the pointer is const, so every call reports to the same metrics object.
  CoordinatorMetrics* const metrics_;
};

}  // namespace taviro::coordinator_server
