#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/coordinator/commit_queue.h"
#include "tools/coordinator/store.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace taviro::coordinator_server {

// When SqliteStore copies its log into the database file.
struct SqliteCheckpoints {
  // Each copy ends with a disk flush of the database file, which slows the commits' own
  // flushes while it lasts: fewer, larger copies disturb them least.
  std::chrono::milliseconds period{1000};
  // The log starts again from its beginning only when a commit finds every page of it
  // copied, which never happens while commits keep coming and copies run beside them.
  // Past this many pages (of 4 KiB) a copy finishes with commits held for its last part
  // (a few milliseconds), so the log stays near this size plus a period's commits.
  int restart_pages = 8192;
};

// The store in one SQLite database file (WAL mode, every commit flushed to disk). Every
// statement is prepared once per connection, with bound parameters.
//
// Two connections: results are written through one of them in group commits (one disk
// flush for every result that arrived during the previous flush), and so are changes of
// subjects; reads go through the other, which WAL lets read while a commit is in flight. A third,
// on a thread of its own, copies the log into the database file (a checkpoint) at regular
// intervals, so that no commit waits for that copy and its flush.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(SqliteCheckpoints checkpoints = SqliteCheckpoints())
      : checkpoints_(checkpoints) {}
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
  void CheckpointLoop();
  void StopCheckpoints();

  util::Mutex mu_;
  Connection reader_ GUARDED_BY(mu_);  // reads, and the configurations loaded
  // Results and changes of subjects. Used by the committing thread of `commits_`, by
  // registrations and by the removal of old results, which take `writer_mu_` for it.
  util::Mutex writer_mu_;
  Connection writer_ GUARDED_BY(writer_mu_);
  CommitQueue<PendingResult> commits_;

  const SqliteCheckpoints checkpoints_;
  Connection checkpointer_;  // used by checkpoint_thread_ alone while it runs
  std::thread checkpoint_thread_;
  util::Mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool stop_checkpoints_ GUARDED_BY(checkpoint_mu_) = false;
};

}  // namespace taviro::coordinator_server
