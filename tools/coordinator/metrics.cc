#include "tools/coordinator/metrics.h"

#include <algorithm>
#include <string>

namespace taviro::coordinator_server {
namespace {

double Read(const std::atomic<uint64_t>& value) {
  return static_cast<double>(value.load(std::memory_order_relaxed));
}

}  // namespace

std::string_view CoordinatorMetrics::RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kInvalidResult:
      return "invalid_result";
    case Refusal::kUnknownSubject:
      return "unknown_subject";
    case Refusal::kUnknownCheck:
      return "unknown_check";
    case Refusal::kNotAssigned:
      return "check_not_assigned";
    case Refusal::kInvalidName:
      return "invalid_name";
    case Refusal::kBadRequest:
      return "bad_request";
    case Refusal::kUnauthorized:
      return "unauthorized";
    case Refusal::kForbidden:
      return "forbidden";
    case Refusal::kNotFound:
      return "not_found";
    case Refusal::kBodyTooLarge:
      return "body_too_large";
    case Refusal::kTargetTooLong:
      return "target_too_long";
    case Refusal::kTimeout:
      return "timeout";
    case Refusal::kUnavailable:
      return "unavailable";
    case Refusal::kInternalError:
      return "internal_error";
    default:
      return "other";
  }
}

CoordinatorMetrics::Refusal CoordinatorMetrics::RefusalForStatus(int status) {
  switch (status) {
    case 400:
      return Refusal::kBadRequest;
    case 401:
      return Refusal::kUnauthorized;
    case 403:
      return Refusal::kForbidden;
    case 404:
      return Refusal::kNotFound;
    case 408:
      return Refusal::kTimeout;
    case 413:
      return Refusal::kBodyTooLarge;
    case 414:
      return Refusal::kTargetTooLong;
    case 503:
      return Refusal::kUnavailable;
    default:
      return status >= 500 ? Refusal::kInternalError : Refusal::kOther;
  }
}

std::string_view CoordinatorMetrics::StoreOperationName(StoreOperation operation) {
  switch (operation) {
    case StoreOperation::kFindSubject:
      return "find_subject";
    case StoreOperation::kRegisterSubject:
      return "register_subject";
    case StoreOperation::kListSubjects:
      return "list_subjects";
    case StoreOperation::kAddResult:
      return "add_result";
    case StoreOperation::kLatestResult:
      return "latest_result";
    case StoreOperation::kStrip:
      return "strip";
    default:
      return "other";
  }
}

void CoordinatorMetrics::ConfigurationAnswered(int status) {
  (status == 304 ? answered_not_modified_ : answered_full_).fetch_add(1, std::memory_order_relaxed);
}

void CoordinatorMetrics::RequestRefused(Refusal reason) {
  size_t index = static_cast<size_t>(reason);
  if (index >= refused_.size()) index = static_cast<size_t>(Refusal::kOther);
  refused_[index].fetch_add(1, std::memory_order_relaxed);
}

void CoordinatorMetrics::StoreCall(StoreOperation operation, std::chrono::nanoseconds took) {
  size_t index = static_cast<size_t>(operation);
  if (index >= store_.size()) index = static_cast<size_t>(StoreOperation::kOther);
  Histogram& histogram = store_[index];
  const double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  histogram.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  histogram.sum_nanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)),
                                std::memory_order_relaxed);
  histogram.count.fetch_add(1, std::memory_order_relaxed);
}

void CoordinatorMetrics::ConfigurationLoaded(bool reloaded, bool refused,
                                             double loaded_unix_seconds) {
  if (refused) {
    reloads_refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (reloaded) reloads_.fetch_add(1, std::memory_order_relaxed);
  loaded_unix_seconds_.store(loaded_unix_seconds, std::memory_order_relaxed);
}

void CoordinatorMetrics::Write(ExpositionWriter* out) const {
  out->Family("taviro_coordinator_results_stored_total", "counter",
              "Results stored (answered 201).");
  out->Sample("taviro_coordinator_results_stored_total", {}, Read(results_stored_));
  out->Family("taviro_coordinator_results_duplicate_total", "counter",
              "Results whose ID was already stored: answered 200 and not stored again.");
  out->Sample("taviro_coordinator_results_duplicate_total", {}, Read(results_duplicate_));

  out->Family("taviro_coordinator_requests_refused_total", "counter",
              "Requests refused, by reason.");
  for (size_t i = 0; i < refused_.size(); ++i) {
    out->Sample("taviro_coordinator_requests_refused_total",
                {{"reason", RefusalName(static_cast<Refusal>(i))}}, Read(refused_[i]));
  }

  out->Family("taviro_coordinator_configuration_answers_total", "counter",
              "Configuration requests answered, by status: 200 (full) or 304 (not modified).");
  out->Sample("taviro_coordinator_configuration_answers_total", {{"code", "200"}},
              Read(answered_full_));
  out->Sample("taviro_coordinator_configuration_answers_total", {{"code", "304"}},
              Read(answered_not_modified_));

  out->Family("taviro_coordinator_store_operation_duration_seconds", "histogram",
              "Time the store took per call, by operation.");
  for (size_t i = 0; i < store_.size(); ++i) {
    const Histogram& histogram = store_[i];
    const std::string_view operation = StoreOperationName(static_cast<StoreOperation>(i));
    uint64_t cumulative = 0;
    for (size_t b = 0; b < histogram.buckets.size(); ++b) {
      cumulative += histogram.buckets[b].load(std::memory_order_relaxed);
      const std::string bound =
          b < kLatencyBounds.size() ? FormatSampleValue(kLatencyBounds[b]) : "+Inf";
      out->Sample("taviro_coordinator_store_operation_duration_seconds_bucket",
                  {{"operation", operation}, {"le", bound}}, static_cast<double>(cumulative));
    }
    out->Sample("taviro_coordinator_store_operation_duration_seconds_sum",
                {{"operation", operation}}, Read(histogram.sum_nanos) / 1e9);
    // The count is the +Inf bucket's, so that the two never disagree in one rendering.
    out->Sample("taviro_coordinator_store_operation_duration_seconds_count",
                {{"operation", operation}}, static_cast<double>(cumulative));
  }

  out->Family("taviro_coordinator_configuration_reloads_total", "counter",
              "Reloads of the configuration file (SIGHUP), by result.");
  out->Sample("taviro_coordinator_configuration_reloads_total", {{"result", "loaded"}},
              Read(reloads_));
  out->Sample("taviro_coordinator_configuration_reloads_total", {{"result", "refused"}},
              Read(reloads_refused_));
  out->Family("taviro_coordinator_configuration_loaded_timestamp_seconds", "gauge",
              "When the configuration in force was loaded, in seconds since the Unix epoch.");
  out->Sample("taviro_coordinator_configuration_loaded_timestamp_seconds", {},
              loaded_unix_seconds_.load(std::memory_order_relaxed));
}

}  // namespace taviro::coordinator_server
