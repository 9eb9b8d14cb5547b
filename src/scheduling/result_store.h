#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/records.h"
#include "scheduling/check_config.h"

namespace taviro::scheduling {

// One result on its way, with everything a posting thread needs. The check's name and
// the Coordinators list are shared, immutable, with every other result of the same check
// and configuration: a result itself costs a few hundred bytes whatever their size.
struct PendingResult {
  using Clock = std::chrono::steady_clock;

  model::CheckResult result;
  std::shared_ptr<const std::string> check_name;
  SharedEndpoints endpoints;
  Clock::time_point made = Clock::now();  // for the order of held results and their age

  // A result whose name and list are not shared with anything (tests, one-off posts).
  static PendingResult Own(model::CheckResult result, std::string check_name,
                           std::vector<std::string> endpoints) {
    return PendingResult{std::move(result), std::make_shared<const std::string>(check_name),
                         ShareEndpoints(std::move(endpoints))};
  }
};

// The results that wait for a posting thread, bounded by count and by bytes. Two lines:
// fresh results (never tried) in arrival order, and held results (tried, kept for a
// retry) in the order they were made. Both count against the same bounds; when a new
// result would pass either bound, the oldest results are dropped to make room (never
// the new one). Bytes are what the store keeps alive: each result's own size plus, once,
// each distinct name and Coordinators list that some waiting result shares.
//
// Not thread-safe: the poster keeps it under its own lock.
class ResultStore {
 public:
  struct Limits {
    size_t max_results = 10000;           // below 1 counts as 1
    size_t max_bytes = size_t{64} << 20;  // 64 MiB
  };

  explicit ResultStore(Limits limits);

  // Adds a result that has not been tried yet. Returns the results dropped for it.
  std::vector<PendingResult> AddFresh(PendingResult item);
  // Keeps a result for a retry, in the order results were made. Returns those dropped.
  std::vector<PendingResult> Hold(PendingResult item);

  std::optional<PendingResult> TakeFresh();       // the oldest fresh result
  std::optional<PendingResult> TakeOldestHeld();  // the oldest held result
  std::optional<PendingResult> TakeNewestHeld();  // the newest held result
  std::vector<PendingResult> TakeAllHeld();       // every held result, oldest first
  // Moves every fresh result to the held ones (they are then tried as retries only).
  void HoldAllFresh();

  size_t fresh() const { return fresh_.size(); }
  size_t held() const { return held_.size(); }
  size_t size() const { return fresh_.size() + held_.size(); }
  size_t bytes() const { return bytes_; }
  const Limits& limits() const { return limits_; }
  // When the oldest held result was made; nullopt when none is held.
  std::optional<PendingResult::Clock::time_point> OldestHeld() const;

 private:
  struct Shared {
    size_t refs = 0;
    size_t bytes = 0;
  };

  void Count(const PendingResult& item);
  void Uncount(const PendingResult& item);
  void CountBlock(const void* key, size_t (*measure)(const void*));
  void UncountBlock(const void* key);
  // Drops the oldest results until both bounds hold again, keeping at least one.
  std::vector<PendingResult> Shed();

  const Limits limits_;
  std::deque<PendingResult> fresh_;
  std::deque<PendingResult> held_;  // ordered by `made`
  size_t bytes_ = 0;
  std::unordered_map<const void*, Shared> shared_;  // keyed by the shared block's address
};

}  // namespace taviro::scheduling
