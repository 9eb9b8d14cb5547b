#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.h"
#include "tools/coordinator/config_file.h"
#include "tools/coordinator/liveness.h"
#include "tools/coordinator/metrics.h"
#include "tools/coordinator/store.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::coordinator_server {

// The answer to one request, independent of the HTTP library.
struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Why the request was refused or failed, for the request's log line; empty on success.
  std::string error;
  // The reason of a refusal for the metrics, when its status code alone does not say it.
  std::optional<CoordinatorMetrics::Refusal> refusal;
};

// What the status page shows: every subject with its current checks.
struct CheckView {
  model::Check check;
  std::optional<StoredResult> latest;
  std::vector<StripBucket> strip;  // oldest first, one per minute of the last hour
  int last_hour = 0;               // results in `strip`
};
struct SubjectView {
  Subject subject;
  std::vector<CheckView> checks;
  LivenessView liveness;  // heard from, by its heartbeat or its results
};
// Counts over every subject, whichever page of them a snapshot holds.
struct StatusSummary {
  int subjects = 0;
  int checks = 0;
  // Checks by their latest status: OK, Warning, Critical, Failed, None (no result yet).
  std::array<int, 5> by_status{};
  int down = 0;
  int stale = 0;
};
// Which part of the ordered subjects a snapshot holds; pages count from 1.
struct PageInfo {
  int page = 1;
  int pages = 1;
  int first = 0;  // index of the page's first subject in the ordered list
};
struct StatusSnapshot {
  model::Time now;
  int64_t strip_start = 0;  // unix seconds of the first bucket's start
  int bucket_seconds = 60;
  int refresh_seconds = 60;
  // Posted results whose ID was already stored, since the start: each was kept once.
  uint64_t duplicate_results = 0;
  std::vector<SubjectView> subjects;
  // Set for one page of a larger list: then `summary` counts them all. Without it
  // `subjects` is the whole list and the summary is taken from it.
  std::optional<PageInfo> paging;
  std::optional<StatusSummary> summary;
};

// The summary of `subjects`.
StatusSummary Summarize(const std::vector<SubjectView>& subjects);
// Problems first: down, stale, then by the worst latest status; lower ranks come first.
int ProblemRank(const SubjectView& view);

// Valid UTF-8 without control characters (C0, DEL, C1). Subject names and roles must be
// such text, so that they cannot break log lines, JSON answers or the status page.
bool IsCleanText(std::string_view text);

// The Coordinator's three exchanges and its status data. Thread-safe: the store locks
// itself, and a request works with the configuration in force when it began, which a
// reload replaces as a whole. `now` is passed in so tests can fix it.
class CoordinatorService {
 public:
  static constexpr int kStripBuckets = 60;
  static constexpr size_t kMaxNameBytes = 255;
  static constexpr size_t kMaxRoles = 64;
  static constexpr int kStatusPageSize = 100;

  // `store` and `metrics` must outlive the service. `coordinators` is the list handed to
  // agents. Results stored and configuration answers are counted in `metrics` (in a
  // private set when it is null); refusals are counted by the caller, from the reply.
  CoordinatorService(CoordinatorConfig config, std::vector<std::string> coordinators, Store* store,
                     CoordinatorMetrics* metrics = nullptr);

  CoordinatorMetrics& metrics() { return *metrics_; }
  // When the configuration in force was loaded (after a reload: as ReplaceConfig set it).
  model::Time ConfigLoaded() const;

  // Puts `config` in force for every later request (a reload). It counts as a change for
  // every subject: its `loaded` (and every check's `Modified`) becomes the start of the
  // second after its own and after the previous one's, so that no Last-Modified handed
  // out before reads as "not modified".
  void ReplaceConfig(CoordinatorConfig config, std::vector<std::string> coordinators);

  // GET /configuration/<name>[?roles=<roles>]. With roles (the first configuration) the
  // subject is registered, or its roles replaced; without them it must be known (else
  // 404). 304 when `if_modified_since` is a valid HTTP date, not in the future, and
  // nothing concerning the subject changed after it (second resolution). 200 with the
  // AgentConfig otherwise. Expires (now + refresh, moved by the subject's own spread
  // offset, see refresh_spread.h) on 200 and 304.
  Reply GetConfiguration(const std::string& name, const std::optional<std::string>& roles,
                         const std::optional<std::string>& if_modified_since,
                         const model::Time& now);

  // POST /checkresults. 400 with a clear text and nothing stored for a body that is no
  // CheckResult, a missing ID, subject, check or time, an unknown subject or check, or a
  // check not assigned to the subject. 403 when `only_subject` is given and the result
  // is another subject's. 201 when stored, 200 when that result ID was already stored.
  Reply PostResult(std::string_view body, const model::Time& received,
                   const std::optional<std::string>& only_subject = std::nullopt);

  // Every subject with its checks, their latest results and last-hour strips, and
  // whether it is heard from.
  util::Status Snapshot(const model::Time& now, StatusSnapshot* out);
  // The same without the strips (empty), for readers that need only the latest state.
  util::Status LatestSnapshot(const model::Time& now, StatusSnapshot* out);
  // One page of `page_size` subjects, problems first (ProblemRank, then name), with the
  // summary of all. Only the page's checks get their strips, so the work beyond the
  // latest result of each check stays that of one page. A page past the last gives the
  // last, one below 1 the first.
  util::Status PageSnapshot(const model::Time& now, int page, int page_size, StatusSnapshot* out);

  // The credentials of the configuration in force (a reload replaces them too). The
  // pointer keeps them alive for as long as a request holds it.
  std::shared_ptr<const AccessControl> Access() const;

 private:
  struct Served {
    Served(CoordinatorConfig c, std::vector<std::string> list)
        : config(std::move(c)), coordinators(std::move(list)), access(config.access) {}
    CoordinatorConfig config;
    std::vector<std::string> coordinators;
    AccessControl access;
  };
  std::shared_ptr<const Served> Current() const;
  util::Status Collect(const model::Time& now, bool with_strips, StatusSnapshot* out);

  Store* const store_;
  CoordinatorMetrics own_metrics_;
  CoordinatorMetrics* const metrics_;
  mutable util::Mutex mu_;
  std::shared_ptr<const Served> served_ GUARDED_BY(mu_);  // never null
};

}  // namespace taviro::coordinator_server
