/*
 * Handles the Coordinator's requests and status views over a Store. Each request first copies the
 * current Served bundle (configuration, coordinator list and credentials) under `mu_` and then
 * works only with that copy, so a concurrent ReplaceConfig does not change what the request sees.
 * GetConfiguration registers or looks up a subject and answers its checks or a 304. PostResult
 * validates a result against the subject and the configuration before storing it. Collect builds
 * one view per subject, and the three snapshot methods are built on it.
 */
#include "tools/coordinator/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "model/duration_text.h"
#include "model/json_codec.h"
#include "model/time_text.h"
#include "tools/coordinator/bit_mix.h"
#include "tools/coordinator/liveness.h"
#include "tools/coordinator/refresh_spread.h"
#include "util/utf8.h"

namespace taviro::coordinator_server {
namespace {

using Refusal = CoordinatorMetrics::Refusal;

// Splits the two 16-byte IDs into four 64-bit words and folds each into the running value through
// MixBits, so every byte of both IDs affects the bucket.
struct SubjectCheckHash {
  size_t operator()(const model::SubjectCheckId& id) const {
    uint64_t words[4];
    std::memcpy(&words[0], id.subject_id.bytes.data(), 16);
    std::memcpy(&words[2], id.check_id.bytes.data(), 16);
    uint64_t h = 0;
    for (uint64_t word : words) h = MixBits(h ^ word);
    return static_cast<size_t>(h);
  }
};

// `why` names the refusal for the metrics; without it the status code does.
Reply Refuse(int status, std::string text, std::optional<Refusal> why = std::nullopt) {
  Reply reply;
  reply.status = status;
  reply.refusal = why;
  // The body ends with a newline for the client, while `error` keeps the bare text for the log
  // line.
  reply.body = text + "\n";
  reply.error = std::move(text);
  return reply;
}

Reply Internal(const util::Status& s) {
  // The client sees only a generic text. The store's own message goes to `error` for the log, and
  // the refusal reason stays empty, so the 500 status counts it.
  Reply reply = Refuse(500, "internal error, see the Coordinator's log");
  reply.error = s.message();
  return reply;
}

}  // namespace

// Decodes one code point at a time, where a length of 0 is a decoding failure. Tab and newline are
// refused as C0 controls. An empty text passes, so callers check for emptiness themselves.
bool IsCleanText(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const size_t length = util::DecodeUtf8(text, &c);
    // Invalid UTF-8, C0 controls, DEL and C1 controls.
    if (length == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    text.remove_prefix(length);
  }
  return true;
}

namespace {

const model::Time& Later(const model::Time& a, const model::Time& b) {
  if (a.unix_seconds != b.unix_seconds) return a.unix_seconds > b.unix_seconds ? a : b;
  return a.nanos >= b.nanos ? a : b;
}

}  // namespace

// Counts every check of every view once. A check without a latest result, or with a status other
// than the four named ones, goes to the last slot. `down` and `stale` add the bool of each
// comparison, so a subject counts at most once in each.
StatusSummary Summarize(const std::vector<SubjectView>& subjects) {
  StatusSummary summary;
  summary.subjects = static_cast<int>(subjects.size());
  for (const SubjectView& subject : subjects) {
    summary.down += subject.liveness.state == Liveness::kDown;
    summary.stale += subject.liveness.state == Liveness::kStale;
    for (const CheckView& check : subject.checks) {
      ++summary.checks;
      switch (check.latest ? check.latest->status : model::CheckStatus::kNone) {
        case model::CheckStatus::kOk:
          ++summary.by_status[0];
          break;
        case model::CheckStatus::kWarning:
          ++summary.by_status[1];
          break;
        case model::CheckStatus::kCritical:
          ++summary.by_status[2];
          break;
        case model::CheckStatus::kFailed:
          ++summary.by_status[3];
          break;
        default:
          ++summary.by_status[4];
      }
    }
  }
  return summary;
}

// Down subjects rank 0 and stale ones 1, before any check is looked at. Otherwise the rank is 2
// plus how far the worst latest severity lies below Critical's. A subject with a Critical result
// ranks 2, and one with no results uses a worst of 0.
int ProblemRank(const SubjectView& view) {
  if (view.liveness.state == Liveness::kDown) return 0;
  if (view.liveness.state == Liveness::kStale) return 1;
  int worst = 0;
  for (const CheckView& check : view.checks) {
    if (check.latest) worst = std::max(worst, Severity(check.latest->status));
  }
  return 2 + (Severity(model::CheckStatus::kCritical) - worst);
}

CoordinatorService::CoordinatorService(CoordinatorConfig config,
                                       std::vector<std::string> coordinators, Store* store,
                                       CoordinatorMetrics* metrics)
    : store_(store),
      metrics_(metrics != nullptr ? metrics : &own_metrics_),
      served_(std::make_shared<const Served>(std::move(config), std::move(coordinators))) {}

void CoordinatorService::ReplaceConfig(CoordinatorConfig config,
                                       std::vector<std::string> coordinators) {
  // The lock keeps the read of the previous `loaded` and the swap of `served_` together, so two
  // reloads cannot base their second on the same predecessor.
  util::MutexLock lock(mu_);
  // Agents compare whole seconds: a Last-Modified handed out in the second of the reload
  // must read as older than the reload, so it is dated at the start of the next second.
  const int64_t second =
      std::max(config.loaded.unix_seconds, served_->config.loaded.unix_seconds) + 1;
  // For example, with the previous configuration dated 1,700,000,301 s and the new one loaded at
  // 1,700,000,302.9 s, the larger second is 302, so the new configuration is dated
  // 1,700,000,303.000.
  config.loaded = model::Time::FromUnixNanos(second * model::kSecond);
  for (CheckDefinition& definition : config.checks) definition.check.modified = config.loaded;
  served_ = std::make_shared<const Served>(std::move(config), std::move(coordinators));
}

std::shared_ptr<const AccessControl> CoordinatorService::Access() const {
  std::shared_ptr<const Served> served = Current();
  // The aliasing constructor shares ownership of the whole Served bundle while pointing at its
  // `access`, so the credentials survive a reload for as long as this pointer is held.
  return std::shared_ptr<const AccessControl>(served, &served->access);
}

model::Time CoordinatorService::ConfigLoaded() const { return Current()->config.loaded; }

std::shared_ptr<const CoordinatorService::Served> CoordinatorService::Current() const {
  util::MutexLock lock(mu_);
  return served_;
}

Reply CoordinatorService::GetConfiguration(const std::string& name,
                                           const std::optional<std::string>& roles,
                                           const std::optional<std::string>& if_modified_since,
                                           const model::Time& now) {
  if (name.empty()) return Refuse(400, "the subject name is empty", Refusal::kInvalidName);
  if (name.size() > kMaxNameBytes || !IsCleanText(name)) {
    return Refuse(400,
                  fmt::format("invalid subject name (at most {} bytes, no control characters)",
                              kMaxNameBytes),
                  Refusal::kInvalidName);
  }
  Subject subject;
  if (roles.has_value()) {
    // The count limit applies to the split list, the clean-text check to the raw string, and the
    // byte limit to each role.
    std::vector<std::string> role_list = SplitRoles(*roles);
    if (role_list.size() > kMaxRoles || !IsCleanText(*roles)) {
      return Refuse(
          400, fmt::format("invalid roles (at most {} roles, no control characters)", kMaxRoles),
          Refusal::kInvalidName);
    }
    for (const std::string& role : role_list) {
      if (role.size() > kMaxNameBytes) {
        return Refuse(400, fmt::format("invalid roles (each at most {} bytes)", kMaxNameBytes),
                      Refusal::kInvalidName);
      }
    }
    util::Status s = store_->RegisterSubject(name, role_list, now, &subject);
    if (!s.ok()) return Internal(s);
  } else {
    // Without roles, a refresh must find the subject by name, and the subject's stored roles
    // decide its checks.
    util::Status s = store_->FindSubject(name, &subject);
    if (s.IsNotFound()) {
      return Refuse(404, fmt::format("unknown subject \"{}\": ask with ?roles= first", name),
                    Refusal::kUnknownSubject);
    }
    if (!s.ok()) return Internal(s);
  }

  const std::shared_ptr<const Served> served = Current();
  const CoordinatorConfig& config = served->config;
  // Either a reload or a change to the subject itself, such as its registration or new roles,
  // moves this date forward.
  const model::Time& modified = Later(config.loaded, subject.modified);
  Reply reply;
  // Expires is set before the 304 decision, so a not-modified answer also tells the agent when to
  // ask next.
  reply.headers.emplace_back(
      "Expires", model::FormatHttpDate(SpreadExpiry(subject.id, config.refresh_seconds, now)));
  reply.headers.emplace_back("Last-Modified", model::FormatHttpDate(modified));

  if (if_modified_since.has_value()) {
    // A date that does not parse, or lies in the future (another clock), is ignored:
    // the full configuration is never wrong, a 304 may be.
    model::Time since;
    // The comparison uses whole seconds. A subject modified at 1,700,000,100.4 s counts as not
    // modified since a date of 1,700,000,100 s, while a date one second earlier gets the full
    // answer.
    if (model::ParseHttpDate(*if_modified_since, &since).ok() &&
        since.unix_seconds <= now.unix_seconds && modified.unix_seconds <= since.unix_seconds) {
      reply.status = 304;
      reply.content_type.clear();
      metrics_->ConfigurationAnswered(304);
      return reply;
    }
  }

  model::AgentConfig agent_config;
  agent_config.id = subject.id;
  agent_config.name = subject.name;
  agent_config.coordinators = served->coordinators;
  agent_config.checks = config.ChecksFor(subject.name, subject.roles);
  agent_config.modified = modified;
  agent_config.delivery.retry = config.grant_retry;
  // If encoding fails, the whole reply becomes a 500, and the headers set above are dropped with
  // it.
  util::Status s = model::EncodeJson(agent_config, &reply.body);
  if (!s.ok()) return Internal(s);
  reply.content_type = "application/json";
  metrics_->ConfigurationAnswered(200);
  return reply;
}

Reply CoordinatorService::PostResult(std::string_view body, const model::Time& received,
                                     const std::optional<std::string>& only_subject) {
  model::CheckResult result;
  util::Status s = model::DecodeJson(body, &result);
  if (!s.ok()) return Refuse(400, "invalid CheckResult: " + s.message(), Refusal::kInvalidResult);
  const model::Uuid& subject_id = result.subject_check.subject_id;
  const model::Uuid& check_id = result.subject_check.check_id;
  if (subject_id.IsNil())
    return Refuse(400, "invalid CheckResult: SubjectID is missing or nil", Refusal::kInvalidResult);
  if (check_id.IsNil())
    return Refuse(400, "invalid CheckResult: CheckID is missing or nil", Refusal::kInvalidResult);
  if (result.id.IsNil())
    return Refuse(400, "invalid CheckResult: ID is missing or nil", Refusal::kInvalidResult);
  if (result.time.IsZero())
    return Refuse(400, "invalid CheckResult: Time is missing", Refusal::kInvalidResult);

  Subject subject;
  s = store_->FindSubjectById(subject_id, &subject);
  if (s.IsNotFound())
    return Refuse(400, "unknown subject " + subject_id.String(), Refusal::kUnknownSubject);
  if (!s.ok()) return Internal(s);
  // Checked after the lookup, because the body carries only the subject's ID while the restriction
  // compares names. A 403 has no refusal reason, so it is counted by its status.
  if (only_subject.has_value() && subject.name != *only_subject) {
    return Refuse(403, fmt::format("this credential posts the results of subject \"{}\" only",
                                   *only_subject));
  }
  const std::shared_ptr<const Served> served = Current();
  // The check must exist in the configuration in force now, so results of checks removed by a
  // reload are refused.
  const CheckDefinition* definition = served->config.FindCheck(check_id);
  if (definition == nullptr)
    return Refuse(400, "unknown check " + check_id.String(), Refusal::kUnknownCheck);
  if (!CoordinatorConfig::Applies(*definition, subject.name, subject.roles)) {
    return Refuse(400,
                  fmt::format("check {} ({}) is not assigned to subject \"{}\"", check_id.String(),
                              definition->check.name, subject.name),
                  Refusal::kNotAssigned);
  }

  bool inserted = false;
  // The store detects duplicates by result ID: `inserted` is false when that ID is already stored,
  // and both the reply and the metrics split on it.
  s = store_->AddResult(result, received, &inserted);
  if (!s.ok()) return Internal(s);
  Reply reply;
  reply.status = inserted ? 201 : 200;
  inserted ? metrics_->ResultStored() : metrics_->ResultDuplicate();
  reply.body = inserted ? "stored\n" : "already stored\n";
  return reply;
}

util::Status CoordinatorService::Snapshot(const model::Time& now, StatusSnapshot* out) {
  return Collect(now, /*with_strips=*/true, out);
}

util::Status CoordinatorService::LatestSnapshot(const model::Time& now, StatusSnapshot* out) {
  return Collect(now, /*with_strips=*/false, out);
}

util::Status CoordinatorService::PageSnapshot(const model::Time& now, int page, int page_size,
                                              StatusSnapshot* out) {
  StatusSnapshot snapshot;
  // Collects every subject without strips, because the summary and the ranking need all subjects
  // while strips are read only for the page kept.
  util::Status s = Collect(now, /*with_strips=*/false, &snapshot);
  if (!s.ok()) return s;
  snapshot.summary = Summarize(snapshot.subjects);
  std::vector<SubjectView>& subjects = snapshot.subjects;
  // The store lists subjects by name: a stable sort keeps that order within a rank.
  std::stable_sort(
      subjects.begin(), subjects.end(),
      [](const SubjectView& a, const SubjectView& b) { return ProblemRank(a) < ProblemRank(b); });
  // A page size below 1 becomes 1, which also keeps the division below from dividing by zero.
  page_size = std::max(page_size, 1);
  PageInfo info;
  const int count = static_cast<int>(subjects.size());
  // Rounds up, with at least one page: 5 subjects in pages of 2 give 3 pages, and 0 subjects give
  // 1 empty page.
  info.pages = std::max(1, (count + page_size - 1) / page_size);
  // Out-of-range pages are clamped. For example, page 99 of 3 becomes page 3, with first index 4
  // and end min(5, 6) = 5, which leaves one subject.
  info.page = std::clamp(page, 1, info.pages);
  info.first = (info.page - 1) * page_size;
  const int end = std::min(count, info.first + page_size);
  // The tail is erased before the head so that `end` and `first`, both indexes into the full list,
  // stay valid.
  subjects.erase(subjects.begin() + end, subjects.end());
  subjects.erase(subjects.begin(), subjects.begin() + info.first);
  snapshot.paging = info;
  for (SubjectView& view : subjects) {
    for (CheckView& check : view.checks) {
      s = store_->Strip(view.subject.id, check.check.id, snapshot.strip_start,
                        snapshot.bucket_seconds, kStripBuckets, &check.strip);
      if (!s.ok()) return s;
      // Collect left `last_hour` at 0 because it read no strips, so it is recomputed here from the
      // new strip.
      check.last_hour = 0;
      for (const StripBucket& bucket : check.strip) check.last_hour += bucket.count;
    }
  }
  *out = std::move(snapshot);
  return util::Status::OK();
}

util::Status CoordinatorService::Collect(const model::Time& now, bool with_strips,
                                         StatusSnapshot* out) {
  StatusSnapshot snapshot;
  snapshot.now = now;
  const std::shared_ptr<const Served> served = Current();
  const CoordinatorConfig& config = served->config;
  snapshot.refresh_seconds = config.refresh_seconds;
  // For the strip start computed next: with now = 1,700,000,090 s, 1,700,000,090 / 60 =
  // 28,333,334; minus 59 gives 28,333,275; times 60 gives 1,699,996,500. The last bucket then
  // starts at 1,700,000,040, the minute that holds `now`.
  snapshot.duplicate_results = metrics_->duplicate_results();
  // Whole minutes, the last bucket being the current one.
  snapshot.strip_start =
      (now.unix_seconds / snapshot.bucket_seconds - (kStripBuckets - 1)) * snapshot.bucket_seconds;
  std::vector<Subject> subjects;
  util::Status s = store_->ListSubjects(&subjects);
  if (!s.ok()) return s;
  // Every check's latest result in one read, rather than one read per check.
  std::vector<StoredResult> latest_results;
  s = store_->LatestResults(&latest_results);
  if (!s.ok()) return s;
  std::unordered_map<model::SubjectCheckId, StoredResult*, SubjectCheckHash> latest;
  latest.reserve(latest_results.size());
  // The map holds pointers into `latest_results`, which is not resized afterwards, so the pointers
  // stay valid while the views are built.
  for (StoredResult& result : latest_results) latest[result.subject_check] = &result;
  for (Subject& subject : subjects) {
    SubjectView view;
    std::vector<CheckActivity> activity;
    // Only the checks the served configuration assigns to the subject are shown; stored results of
    // any other checks are never looked up.
    for (model::Check& check : config.ChecksFor(subject.name, subject.roles)) {
      CheckView check_view;
      auto found = latest.find(model::SubjectCheckId{subject.id, check.id});
      if (found != latest.end()) check_view.latest = std::move(*found->second);
      if (with_strips) {
        s = store_->Strip(subject.id, check.id, snapshot.strip_start, snapshot.bucket_seconds,
                          kStripBuckets, &check_view.strip);
      }
      // Without strips, `s` still holds the OK status from LatestResults, so this check stops only
      // on a failed Strip.
      if (!s.ok()) return s;
      for (const StripBucket& bucket : check_view.strip) check_view.last_hour += bucket.count;
      CheckActivity& act = activity.emplace_back();
      act.type = check.type;
      act.interval = check.interval;
      if (!HeartbeatGrace(check, &act.grace_seconds).ok()) {
        act.grace_seconds = kDefaultHeartbeatGraceSeconds;  // refused when the file is loaded
      }
      // Liveness uses the arrival time, not the result's own time, so a wrong clock on the agent
      // does not affect it.
      if (check_view.latest) act.last_received = check_view.latest->received;
      check_view.check = std::move(check);
      view.checks.push_back(std::move(check_view));
    }
    // Liveness is judged from all the subject's check activities together.
    view.liveness = JudgeLiveness(
        activity, ExpectedSince(subject.modified, config.loaded, config.refresh_seconds), now);
    view.subject = std::move(subject);
    snapshot.subjects.push_back(std::move(view));
  }
  *out = std::move(snapshot);
  return util::Status::OK();
}

}  // namespace taviro::coordinator_server
