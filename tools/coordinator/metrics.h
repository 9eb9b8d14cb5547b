#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "tools/coordinator/exposition.h"

namespace taviro::coordinator_server {

// The Coordinator's own counters and latencies since it started, for /metrics.
// Thread-safe: every figure is a relaxed atomic, so counting costs a few nanoseconds on
// the request path and a rendering may see one counter a request ahead of another.
class CoordinatorMetrics {
 public:
  // Why a request was refused: the `reason` label of the refusal counter.
  enum class Refusal {
    kInvalidResult,   // a body that is no valid CheckResult
    kUnknownSubject,  // a result or refresh for a subject never registered
    kUnknownCheck,    // a result for a check that the configuration does not hold
    kNotAssigned,     // a result for a check not assigned to its subject
    kInvalidName,     // a subject name or roles text refused
    kBadRequest,      // any other malformed request
    kUnauthorized,    // 401
    kForbidden,       // 403
    kNotFound,        // 404: no such page
    kBodyTooLarge,    // 413
    kTargetTooLong,   // 414
    kTimeout,         // 408: the request did not arrive in time
    kUnavailable,     // 503: too many connections, or stopping
    kInternalError,   // 5xx
    kOther,
    kCount,
  };
  static std::string_view RefusalName(Refusal refusal);
  // The reason of a refusal that its handler did not name, from its status code.
  static Refusal RefusalForStatus(int status);

  // What the store was asked: the `operation` label of the latency histogram.
  enum class StoreOperation {
    kFindSubject,
    kRegisterSubject,
    kListSubjects,
    kAddResult,
    kLatestResult,
    kStrip,
    kOther,
    kCount,
  };
  static std::string_view StoreOperationName(StoreOperation operation);
  // Upper bounds of the latency buckets, in seconds (+Inf comes on top).
  static constexpr std::array<double, 15> kLatencyBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

  void ResultStored() { results_stored_.fetch_add(1, std::memory_order_relaxed); }
  void ResultDuplicate() { results_duplicate_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t duplicate_results() const { return results_duplicate_.load(std::memory_order_relaxed); }
  // A configuration answer: 200 (the full configuration) or 304 (not modified).
  void ConfigurationAnswered(int status);
  void RequestRefused(Refusal reason);
  void StoreCall(StoreOperation operation, std::chrono::nanoseconds took);
  // A reload of the configuration file, put in force or refused; `loaded_unix_seconds`
  // is when the configuration in force was loaded.
  void ConfigurationLoaded(bool reloaded, bool refused, double loaded_unix_seconds);

  // Writes every family of the Coordinator's own figures.
  void Write(ExpositionWriter* out) const;

 private:
  struct Histogram {
    std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets{};  // not cumulative
    std::atomic<uint64_t> sum_nanos{0};
    std::atomic<uint64_t> count{0};
  };

  std::atomic<uint64_t> results_stored_{0};
  std::atomic<uint64_t> results_duplicate_{0};
  std::atomic<uint64_t> answered_full_{0};
  std::atomic<uint64_t> answered_not_modified_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> refused_{};
  std::array<Histogram, static_cast<size_t>(StoreOperation::kCount)> store_{};
  std::atomic<uint64_t> reloads_{0};
  std::atomic<uint64_t> reloads_refused_{0};
  std::atomic<double> loaded_unix_seconds_{0};
};

}  // namespace taviro::coordinator_server
