#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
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

// Ranks statuses for "worst of": None < OK < Warning < Failed < Critical.
int Severity(model::CheckStatus status);

// The Coordinator's storage: subjects and results in one SQLite database (WAL mode).
// Every statement is prepared with bound parameters. One connection, guarded by `mu_`,
// so a Store may be shared by all request threads.
class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens or creates the database at `path` and its tables. Fails with SQLite's text
  // (a file that is no database, a folder that cannot be written, a newer schema).
  util::Status Open(const std::string& path);
  // Closes the database; later calls fail. Safe to call twice.
  void Close();

  // NotFound when no subject has this name or ID.
  util::Status FindSubject(const std::string& name, Subject* out);
  util::Status FindSubjectById(const model::Uuid& id, Subject* out);
  // Registers `name` with `roles` on its first contact (new ID, registered = modified =
  // now); for a known subject stores the roles and sets modified = now when they differ.
  util::Status RegisterSubject(const std::string& name, const std::vector<std::string>& roles,
                               const model::Time& now, Subject* out);
  // Every subject, ordered by name.
  util::Status ListSubjects(std::vector<Subject>* out);

  // Stores `result` under its ID. A result whose ID is already stored is left as it was
  // and `*inserted` is false (an agent may post the same result to two Coordinators or
  // again after a lost answer).
  util::Status AddResult(const model::CheckResult& result, const model::Time& received,
                         bool* inserted);
  // The result with the latest time of this subject's check, or nullopt.
  util::Status LatestResult(const model::Uuid& subject, const model::Uuid& check,
                            std::optional<model::CheckResult>* out);
  // `buckets` stretches of `bucket_seconds` each from `from_unix_seconds` on: the count of
  // results of this subject's check whose time falls into each, and the worst status.
  util::Status Strip(const model::Uuid& subject, const model::Uuid& check,
                     int64_t from_unix_seconds, int bucket_seconds, int buckets,
                     std::vector<StripBucket>* out);

 private:
  util::Status Exec(const char* sql);            // REQUIRES: mu_ held
  util::Status Failure(const char* what) const;  // REQUIRES: mu_ held
  util::Status FindSubjectLocked(const char* sql, const std::string& key, Subject* out);

  std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_
};

}  // namespace taviro::coordinator_server
