#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "tools/coordinator/commit_queue.h"
#include "tools/coordinator/store.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace taviro::coordinator_server {

// The store in one SQLite database file (WAL mode, every commit flushed to disk). Every
// statement is prepared once per connection, with bound parameters.
//
// Two connections: results are written through one of them in group commits (one disk
// flush for every result that arrived during the previous flush); everything else goes
// through the other, which WAL lets read while a commit is in flight.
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
  util::Status LatestResults(std::vector<StoredResult>* out) override;
  util::Status Strip(const model::Uuid& subject, const model::Uuid& check,
                     int64_t from_unix_seconds, int bucket_seconds, int buckets,
                     std::vector<StripBucket>* out) override;
  util::Status RemoveResultsReceivedBefore(const model::Time& cutoff, int limit,
                                           int* removed) override;
  util::Status FirstLoaded(const std::string& digest, const model::Time& now,
                           model::Time* first) override;

  // One connection with its prepared statements, each kept by its SQL text's address.
  struct Connection {
    sqlite3* db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements;
  };

 private:
  struct PendingResult;
  void CommitResults(const std::vector<PendingResult*>& batch) REQUIRES(writer_mu_);
  util::Status FindSubjectLocked(const char* sql, const std::string& key, Subject* out)
      REQUIRES(mu_);

  util::Mutex mu_;
  Connection reader_ GUARDED_BY(mu_);  // reads and subjects
  // Results. Used by the committing thread of `commits_` and by the removal of old
  // results, which take `writer_mu_` for it.
  util::Mutex writer_mu_;
  Connection writer_ GUARDED_BY(writer_mu_);
  CommitQueue<PendingResult> commits_;
};

}  // namespace taviro::coordinator_server
