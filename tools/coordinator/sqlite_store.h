#pragma once

#include <mutex>
#include <string>

#include "tools/coordinator/store.h"

struct sqlite3;

namespace taviro::coordinator_server {

// The store in one SQLite database file (WAL mode). Every statement is prepared with
// bound parameters. One connection, guarded by `mu_`.
class SqliteStore final : public Store {
 public:
  SqliteStore() = default;
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Opens or creates the database at `path` and its tables. Fails with SQLite's text
  // (a file that is no database, a folder that cannot be written, a newer schema).
  util::Status Open(const std::string& path);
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
  util::Status Strip(const model::Uuid& subject, const model::Uuid& check,
                     int64_t from_unix_seconds, int bucket_seconds, int buckets,
                     std::vector<StripBucket>* out) override;

 private:
  util::Status Exec(const char* sql);  // REQUIRES: mu_ held
  util::Status FindSubjectLocked(const char* sql, const std::string& key, Subject* out);

  std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_
};

}  // namespace taviro::coordinator_server
