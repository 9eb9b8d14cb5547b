#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "util/status.h"

namespace taviro::coordinator_server {

// A subject as registered on its first contact.
struct Subject {
  model::Uuid id;  // generated on first contact, never changed afterwards
  std::string name;
  std::vector<std::string> roles;
  model::Time registered;  // first contact
  model::Time modified;    // first contact, or the last change of its roles
};

// The results of one subject's check that fall into one stretch of time.
struct StripBucket {
  int count = 0;
  model::CheckStatus worst = model::CheckStatus::kNone;  // by Severity
};

// A stored result with the moment a Coordinator received it, by that Coordinator's
// clock: unlike the result's own time it does not depend on the agent's clock, so it
// tells how long an agent has been silent.
struct StoredResult : model::CheckResult {
  model::Time received;
};

// Ranks statuses for "worst of": None < OK < Warning < Failed < Critical.
int Severity(model::CheckStatus status);

// The Coordinator's storage of subjects and results. Implementations are safe to share
// between all request threads. Every call fails with a text that starts "database"
// when the storage cannot be reached or refuses; no call blocks for good.
class Store {
 public:
  virtual ~Store() = default;

  // Ends the use of the storage; later calls fail. Safe to call twice.
  virtual void Close() = 0;

  // NotFound when no subject has this name or ID.
  virtual util::Status FindSubject(const std::string& name, Subject* out) = 0;
  virtual util::Status FindSubjectById(const model::Uuid& id, Subject* out) = 0;
  // Registers `name` with `roles` on its first contact (new ID, registered = modified =
  // now); for a known subject stores the roles and sets modified = now when they differ.
  // A name registered at the same moment by someone else sharing the storage ends with
  // one subject and one ID.
  virtual util::Status RegisterSubject(const std::string& name,
                                       const std::vector<std::string>& roles,
                                       const model::Time& now, Subject* out) = 0;
  // Every subject, ordered by name.
  virtual util::Status ListSubjects(std::vector<Subject>* out) = 0;

  // Stores `result` under its ID, durably before it returns OK. A result whose ID is
  // already stored is left as it was and `*inserted` is false (an agent may post the
  // same result to two Coordinators or again after a lost answer).
  virtual util::Status AddResult(const model::CheckResult& result, const model::Time& received,
                                 bool* inserted) = 0;
  // The result with the latest time of this subject's check, or nullopt; with its ID,
  // time, status and the `received` given to AddResult when it was stored. Kept in a table
  // of its own, written in the same transaction as the result: a later result replaces
  // it only when its time is later, a repeated ID never does. It outlives the removal of
  // old results, so a subject that went silent keeps showing what it last said (and since
  // when) instead of looking as if it never posted.
  virtual util::Status LatestResult(const model::Uuid& subject, const model::Uuid& check,
                                    std::optional<StoredResult>* out) = 0;
  // The latest result of every subject's check that has one, in one read (in no
  // particular order), for the pages that show the whole fleet.
  virtual util::Status LatestResults(std::vector<StoredResult>* out) = 0;
  // `buckets` stretches of `bucket_seconds` each from `from_unix_seconds` on: the count of
  // results of this subject's check whose time falls into each, and the worst status.
  virtual util::Status Strip(const model::Uuid& subject, const model::Uuid& check,
                             int64_t from_unix_seconds, int bucket_seconds, int buckets,
                             std::vector<StripBucket>* out) = 0;

  // Removes at most `limit` results received before `cutoff` (oldest need not go first)
  // and says how many went. Called again and again in the background, so each call
  // holds up the storing of new results only briefly.
  virtual util::Status RemoveResultsReceivedBefore(const model::Time& cutoff, int limit,
                                                   int* removed) = 0;

  // The time a configuration with this digest was first loaded by anyone sharing the
  // storage: `now` when nobody had loaded it before. Coordinators that share the storage
  // thereby give one Last-Modified for one configuration, whenever each started.
  virtual util::Status FirstLoaded(const std::string& digest, const model::Time& now,
                                   model::Time* first) = 0;
};

// Opens the storage that `location` names and creates or upgrades its tables: a
// postgresql:// URI or libpq key=value words ("host=db1 dbname=taviro") reach a
// PostgreSQL database that several Coordinators may share; anything else is the path of
// a SQLite database file, created when missing.
util::Status OpenStore(const std::string& location, std::unique_ptr<Store>* out);

}  // namespace taviro::coordinator_server
