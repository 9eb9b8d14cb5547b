#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "tools/coordinator/commit_queue.h"
#include "tools/coordinator/store.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::coordinator_server {

// The store in a PostgreSQL database that several Coordinators may share: they see the
// same subjects and results, a subject registered at once through two of them gets one
// ID, a result ID posted to two of them is stored once.
//
// A bounded pool of connections; every statement that carries values is prepared on each
// connection. Results are written in group commits sent as one pipeline (one round trip
// and one commit for every result that arrived during the previous commit). The schema is
// created and upgraded by Open under an advisory lock, so Coordinators of one version
// starting at once upgrade it once; a schema newer than this program is refused.
class PostgresStore final : public Store {
 public:
  static constexpr int kDefaultPoolSize = 6;
  // How long a call waits for a free connection before it fails.
  static constexpr std::chrono::seconds kPoolWait{10};

  explicit PostgresStore(int pool_size = kDefaultPoolSize);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // Connects with `conninfo` (a postgresql:// URI or key=value words, as libpq reads them)
  // and creates or upgrades the schema. Fails with the server's or libpq's text.
  util::Status Open(const std::string& conninfo);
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

  class Connection;
  struct PendingResult;

 private:
  // A connection of the pool, reconnected and prepared when it was lost. Waits at most
  // kPoolWait for one to be free.
  util::Status Acquire(std::unique_ptr<Connection>* out);
  void Release(std::unique_ptr<Connection> conn);

  // A connection of the pool borrowed for one scope.
  class Lease {
   public:
    explicit Lease(PostgresStore* store);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    const util::Status& status() const { return status_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    PostgresStore* const store_;
    std::unique_ptr<Connection> conn_;
    util::Status status_;
  };
  void CommitResults(const std::vector<PendingResult*>& batch);

  const int pool_size_;
  util::Mutex mu_;
  std::condition_variable free_cv_;
  std::string conninfo_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Connection>> free_ GUARDED_BY(mu_);
  int in_use_ GUARDED_BY(mu_) = 0;
  CommitQueue<PendingResult> commits_;
};

// True when `location` names a PostgreSQL database rather than a file: a postgresql:// or
// postgres:// URI, or libpq's key=value words ("host=db1 dbname=taviro").
bool IsPostgresLocation(const std::string& location);

// `location` fit for a log line: a PostgreSQL location as user@host:port/dbname without
// its password or other settings; a file path as it is.
std::string DescribeLocation(const std::string& location);

}  // namespace taviro::coordinator_server
