/*
 * Keeps subjects, check results, the latest result of each subject and check, and the first load
 * time of each configuration digest in one SQLite database in WAL mode. Three connections share
 * the file: reader_ is used under mu_ for reads and small writes, writer_ under writer_mu_ for
 * result and subject writes, and checkpointer_ only by the checkpointing thread. Open upgrades the
 * schema in one transaction before opening the other two connections and starting CheckpointLoop.
 * AddResult hands each result to commits_, whose batches CommitResults writes in a single
 * transaction. Close stops the thread before closing the connections.
 */
#include "tools/coordinator/sqlite_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>

#include "model/duration_text.h"
#include "model/time_text.h"
#include "tools/coordinator/stored_values.h"
#include "util/logging.h"

namespace taviro::coordinator_server {
namespace {

constexpr int kSchemaVersion = 3;

// Version 2 added the index by arrival (for removing old results) and the table of
// configurations loaded; version 3 the table of latest results.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS subjects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  roles TEXT NOT NULL,
  registered_ns INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS results (
  id TEXT PRIMARY KEY,
  subject_id TEXT NOT NULL,
  check_id TEXT NOT NULL,
  time_s INTEGER NOT NULL,
  time_nanos INTEGER NOT NULL,
  time_text TEXT NOT NULL,
  status INTEGER NOT NULL,
  received_ns INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS results_by_check_time
  ON results (check_id, subject_id, time_s, time_nanos);
CREATE INDEX IF NOT EXISTS results_by_received ON results (received_ns);
CREATE TABLE IF NOT EXISTS configurations (
  digest TEXT PRIMARY KEY,
  first_loaded_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS latest_results (
  subject_id TEXT NOT NULL,
  check_id TEXT NOT NULL,
  result_id TEXT NOT NULL,
  time_s INTEGER NOT NULL,
  time_nanos INTEGER NOT NULL,
  time_text TEXT NOT NULL,
  status INTEGER NOT NULL,
  received_ns INTEGER NOT NULL,
  PRIMARY KEY (subject_id, check_id)
) WITHOUT ROWID;
)sql";

// Fills the table of latest results from the results stored before it existed.
constexpr const char* kFillLatest = R"sql(
INSERT OR REPLACE INTO latest_results
  (subject_id, check_id, result_id, time_s, time_nanos, time_text, status, received_ns)
SELECT subject_id, check_id, id, time_s, time_nanos, time_text, status, received_ns
FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY subject_id, check_id
                                   ORDER BY time_s DESC, time_nanos DESC) AS rank
      FROM results)
WHERE rank = 1;
)sql";

// Keeps the latest row of a check: replaced only by a result with a later time.
constexpr const char* kUpsertLatest =
    "INSERT INTO latest_results (subject_id, check_id, result_id, time_s, time_nanos, "
    "time_text, status, received_ns) VALUES (?2, ?3, ?1, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT (subject_id, check_id) DO UPDATE SET result_id = excluded.result_id, "
    "time_s = excluded.time_s, time_nanos = excluded.time_nanos, "
    "time_text = excluded.time_text, status = excluded.status, "
    "received_ns = excluded.received_ns "
    "WHERE excluded.time_s > latest_results.time_s OR (excluded.time_s = latest_results.time_s "
    "AND excluded.time_nanos > latest_results.time_nanos)";

using Connection = SqliteStore::Connection;

// One use of a connection's prepared statement, made on first use and kept; reset when
// this goes out of scope. Binding failures are kept and reported by Step.
class Statement {
 public:
  // The prepared statement is looked up in the connection's cache by the sql argument and prepared
  // only when absent. A failed prepare leaves the cache entry null, so the next use tries again.
  Statement(Connection& conn, const char* sql) : db_(conn.db) {
    // A closed connection yields SQLITE_MISUSE, so Step fails and Error says "not open" without
    // calling SQLite.
    if (db_ == nullptr) {
      rc_ = SQLITE_MISUSE;
      return;
    }
    // A reference into the map, so sqlite3_prepare_v3 stores the new statement straight into the
    // cache.
    sqlite3_stmt*& cached = conn.statements[sql];
    if (cached == nullptr) {
      rc_ = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr);
    }
    stmt_ = cached;
  }
  // Resetting returns the cached statement to its start for the next user and ends a read left
  // active, as after FindSubjectIn's single step. Clearing bindings keeps one use's values out of
  // the next.
  ~Statement() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  // Two copies would reset and clear the same cached statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as id.String() may be
  // passed. Once one step has failed, later binds are skipped so the first error is the one
  // reported.
  Statement& Bind(int index, const std::string& text) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& Bind(int index, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error code (also for an earlier failure).
  int Step() {
    // A prepare or bind failure is returned here without stepping.
    if (rc_ != SQLITE_OK) return rc_;
    int rc = sqlite3_step(stmt_);
    // Only errors are kept: SQLITE_ROW and SQLITE_DONE leave rc_ OK so a query can be stepped row
    // after row.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  // The length comes from sqlite3_column_bytes, read after the text, so embedded NUL bytes
  // survive. A NULL column gives an empty string.
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  // sqlite3_errmsg reports the connection's most recent failure, so this must be called before
  // anything else runs on that connection.
  util::Status Error(const char* what) const {
    return util::Status::Error(
        fmt::format("database: {}: {}", what, db_ ? sqlite3_errmsg(db_) : "not open"));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// sqlite3_exec runs every statement in sql, which lets kSchema's several CREATE statements go in
// one call. The error text SQLite allocates is freed here.
util::Status Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "unknown error";
    sqlite3_free(error);
    return util::Status::Error("database: " + text);
  }
  return util::Status::OK();
}

// Every cached statement is finalized before the close. With an empty cache and a null handle
// nothing happens, so closing twice or closing a never-opened connection is harmless.
void CloseConnection(Connection* conn) {
  for (auto& [sql, stmt] : conn->statements) sqlite3_finalize(stmt);
  conn->statements.clear();
  sqlite3_close_v2(conn->db);
  conn->db = nullptr;
}

// SQLITE_OPEN_NOMUTEX leaves each connection without SQLite's own locking, so each must be used by
// one thread at a time: reader_ under mu_, writer_ under writer_mu_, checkpointer_ by the
// checkpointing thread.
util::Status OpenConnection(const std::string& path, Connection* conn) {
  int rc =
      sqlite3_open_v2(path.c_str(), &conn->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails. Its message is used when there is one,
  // the code's text otherwise, and the handle is then released.
  if (rc != SQLITE_OK) {
    util::Status s = util::Status::Error(fmt::format(
        "database {}: {}", path, conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc)));
    CloseConnection(conn);
    return s;
  }
  // Another connection's lock is waited on for up to 5000 ms before a call gives SQLITE_BUSY.
  sqlite3_busy_timeout(conn->db, 5000);
  // A result is durable once its answer has gone out: every commit reaches the disk.
  util::Status s = Exec(conn->db, "PRAGMA synchronous=FULL");
  // Checkpoints are the checkpointing thread's: a commit that made one would keep every
  // result of its group waiting for a copy of the log and another flush.
  if (s.ok()) s = Exec(conn->db, "PRAGMA wal_autocheckpoint=0");
  // A log that grew during a burst shrinks back when it starts again. Not smaller: a log
  // cut back at every new start makes the file system free and take blocks again, which
  // stalls the commits' flushes.
  if (s.ok()) s = Exec(conn->db, "PRAGMA journal_size_limit=134217728");
  // 134217728 bytes is 128 MiB.
  return s;
}

// Columns: id, name, roles, registered_ns, modified_ns.
util::Status ReadSubject(const Statement& row, Subject* out) {
  // Built in a local so that *out is left untouched when the stored ID does not parse.
  Subject subject;
  util::Status s = model::ParseUuid(row.Text(0), &subject.id);
  if (!s.ok()) return util::Status::Error("database: stored subject ID: " + s.message());
  subject.name = row.Text(1);
  subject.roles = SplitStoredRoles(row.Text(2));
  subject.registered = model::Time::FromUnixNanos(row.Int(3));
  subject.modified = model::Time::FromUnixNanos(row.Int(4));
  *out = std::move(subject);
  return util::Status::OK();
}

// The order must match the column indices ReadSubject reads.
constexpr const char* kSubjectColumns = "id, name, roles, registered_ns, modified_ns";

// The time is read back from its stored text. time_s and time_nanos serve only ordering and ranges
// in SQL.
constexpr const char* kLatestColumns =
    "subject_id, check_id, result_id, time_text, status, received_ns";

// Columns: kLatestColumns.
util::Status ReadLatest(const Statement& row, StoredResult* out) {
  // Fields are written into *out as they parse, so a failure can leave it partly filled. The
  // callers pass fresh objects and drop them on error.
  util::Status s = model::ParseUuid(row.Text(0), &out->subject_check.subject_id);
  if (s.ok()) s = model::ParseUuid(row.Text(1), &out->subject_check.check_id);
  if (s.ok()) s = model::ParseUuid(row.Text(2), &out->id);
  if (s.ok()) s = model::ParseRfc3339(row.Text(3), &out->time);
  if (!s.ok()) return util::Status::Error("database: stored result: " + s.message());
  // The stored integer is cast back without a range check.
  out->status = static_cast<model::CheckStatus>(row.Int(4));
  out->received = model::Time::FromUnixNanos(row.Int(5));
  return util::Status::OK();
}

}  // namespace

// The destructor closes the store even if Close was already called.
SqliteStore::~SqliteStore() { Close(); }

// Both locks are held so no read or write can touch a connection while it is being opened.
util::Status SqliteStore::Open(const std::string& path) {
  util::MutexLock lock(mu_);
  util::MutexLock writer_lock(writer_mu_);
  // reader_.db being set is what marks the store as open.
  if (reader_.db != nullptr) return util::Status::Error("database: already open");
  // Used once reader_ is open: it closes reader_ and writer_ and adds the path to the message.
  auto fail = [&](util::Status s) {
    CloseConnection(&reader_);
    CloseConnection(&writer_);
    return util::Status::Error(fmt::format("{} ({})", s.message(), path));
  };
  util::Status s = OpenConnection(path, &reader_);
  // OpenConnection has already closed reader_ on failure, so the error is returned as is.
  if (!s.ok()) return s;
  int64_t found_version = 0;
  {
    Statement version(reader_, "PRAGMA user_version");
    // The version is read before anything changes, so a file from a newer schema is refused
    // untouched.
    if (version.Step() != SQLITE_ROW) return fail(version.Error("reading the schema version"));
    found_version = version.Int(0);
    if (found_version > kSchemaVersion) {
      return fail(util::Status::Error(
          fmt::format("database: schema version {} is newer than this program's {}", found_version,
                      kSchemaVersion)));
    }
  }
  {
    // WAL lets the status page read while results are written.
    Statement wal(reader_, "PRAGMA journal_mode=WAL");
    if (wal.Step() != SQLITE_ROW) return fail(wal.Error("setting WAL mode"));
    if (wal.Text(0) != "wal") {
      return fail(
          util::Status::Error("database: WAL mode refused (journal mode " + wal.Text(0) + ")"));
    }
  }
  // The upgrade is one transaction: an interrupted one leaves the older schema whole.
  s = Exec(reader_.db, "BEGIN IMMEDIATE");
  if (s.ok()) s = Exec(reader_.db, kSchema);
  // Only an upgraded file can have results without latest rows. For a new file, with version 0,
  // the results table is empty and nothing is inserted.
  if (s.ok() && found_version < 3) s = Exec(reader_.db, kFillLatest);
  // The version is written inside the same transaction, so it never runs ahead of the tables.
  if (s.ok()) s = Exec(reader_.db, fmt::format("PRAGMA user_version={}", kSchemaVersion).c_str());
  if (s.ok()) s = Exec(reader_.db, "COMMIT");
  // The ROLLBACK's own result is ignored: the failing step may already have ended the transaction.
  if (!s.ok()) (void)Exec(reader_.db, "ROLLBACK");
  // The other connections open only after the schema is committed, so they never see a
  // half-upgraded file.
  if (s.ok()) s = OpenConnection(path, &writer_);
  if (s.ok()) s = OpenConnection(path, &checkpointer_);
  // fail closes only reader_ and writer_, so checkpointer_ is closed here.
  if (!s.ok()) {
    CloseConnection(&checkpointer_);
    return fail(s);
  }
  {
    // Clears the flag a previous Close set, so the new thread does not stop at once.
    util::MutexLock checkpoint_lock(checkpoint_mu_);
    stop_checkpoints_ = false;
  }
  checkpoint_thread_ = std::thread([this] { CheckpointLoop(); });
  return util::Status::OK();
}

// The thread is joined before writer_mu_ is taken: CheckpointLoop takes writer_mu_ itself, and
// holding it while joining would never finish.
void SqliteStore::Close() {
  StopCheckpoints();
  util::MutexLock lock(mu_);
  util::MutexLock writer_lock(writer_mu_);
  CloseConnection(&reader_);
  CloseConnection(&writer_);
}

// The flag is set under checkpoint_mu_ so the waiting predicate sees it. checkpointer_ is closed
// only after the join, so the thread never uses a closed handle.
void SqliteStore::StopCheckpoints() {
  {
    util::MutexLock lock(checkpoint_mu_);
    stop_checkpoints_ = true;
  }
  checkpoint_cv_.notify_all();
  if (checkpoint_thread_.joinable()) checkpoint_thread_.join();
  CloseConnection(&checkpointer_);
}

// The thread waits one period at a time and checkpoints after each timeout. The loop ends once the
// predicate sees stop_checkpoints_, at the latest after the checkpoint in progress.
void SqliteStore::CheckpointLoop() {
  std::string last_error;
  util::MutexLock lock(checkpoint_mu_);
  while (!lock.WaitFor(checkpoint_cv_, checkpoints_.period,
                       [this]() REQUIRES(checkpoint_mu_) { return stop_checkpoints_; })) {
    // checkpoint_mu_ is released during the copy so StopCheckpoints can set the flag meanwhile.
    lock.Unlock();
    // Passive: copies what no reader still needs and never holds up a commit or a read.
    int log_pages = 0;
    // log_pages receives the number of pages in the log.
    int rc = sqlite3_wal_checkpoint_v2(checkpointer_.db, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                       &log_pages, nullptr);
    // With restart_pages of 1000 and a 5000-page log, the second pass runs with writer_mu_ held,
    // so no commit through writer_ lands while it copies.
    if (rc == SQLITE_OK && log_pages > checkpoints_.restart_pages) {
      // What was committed during the copy above, with commits held: then the log is
      // copied whole and the next commit starts it again.
      util::MutexLock writer_lock(writer_mu_);
      rc = sqlite3_wal_checkpoint_v2(checkpointer_.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                     nullptr);
    }
    // SQLITE_BUSY is not reported: the copy simply happens at a later period.
    std::string error =
        rc == SQLITE_OK || rc == SQLITE_BUSY ? "" : sqlite3_errmsg(checkpointer_.db);
    // Once per kind of failure: a disk that stays full would fill the log otherwise.
    if (!error.empty() && error != last_error) {
      util::Logf("database: copying the log into the database file failed: {}", error);
    }
    last_error = error;
    lock.Lock();
  }
}

namespace {

// Binds key to ?1 and reads only the first row. name and id are unique, so at most one row
// matches.
util::Status FindSubjectIn(Connection& conn, const char* sql, const std::string& key,
                           Subject* out) {
  Statement find(conn, sql);
  find.Bind(1, key);
  int rc = find.Step();
  if (rc == SQLITE_DONE) return util::Status::NotFound("The requested object could not be found");
  if (rc != SQLITE_ROW) return find.Error("finding a subject");
  return ReadSubject(find, out);
}

}  // namespace

// The caller holds mu_, which guards reader_.
util::Status SqliteStore::FindSubjectLocked(const char* sql, const std::string& key, Subject* out) {
  return FindSubjectIn(reader_, sql, key, out);
}

util::Status SqliteStore::FindSubject(const std::string& name, Subject* out) {
  util::MutexLock lock(mu_);
  // Built once and kept alive for as long as the statement cached under it.
  static const std::string sql =
      fmt::format("SELECT {} FROM subjects WHERE name = ?1", kSubjectColumns);
  return FindSubjectLocked(sql.c_str(), name, out);
}

util::Status SqliteStore::FindSubjectById(const model::Uuid& id, Subject* out) {
  util::MutexLock lock(mu_);
  static const std::string sql =
      fmt::format("SELECT {} FROM subjects WHERE id = ?1", kSubjectColumns);
  return FindSubjectLocked(sql.c_str(), id.String(), out);
}

// Roles are compared as ordered vectors, so the same roles in another order count as a change and
// are rewritten.
util::Status SqliteStore::RegisterSubject(const std::string& name,
                                          const std::vector<std::string>& roles,
                                          const model::Time& now, Subject* out) {
  static const std::string find_sql =
      fmt::format("SELECT {} FROM subjects WHERE name = ?1", kSubjectColumns);
  Subject subject;
  {
    // A known subject with the same roles (an agent that restarted) is only a read.
    util::MutexLock lock(mu_);
    util::Status s = FindSubjectLocked(find_sql.c_str(), name, &subject);
    if (s.ok() && subject.roles == roles) {
      *out = std::move(subject);
      return util::Status::OK();
    }
    // NotFound and a roles mismatch both fall through to the write path. Any other error is
    // returned.
    if (!s.ok() && !s.IsNotFound()) return s;
  }
  // Changes go through the writing connection, whose lock every write of this store
  // takes: reads (every post looks its subject up) go on during their disk flush, and a
  // second look under that lock sees any registration made meanwhile.
  util::MutexLock lock(writer_mu_);
  // A registration or roles change made between the two locks is found here, so a name is never
  // inserted twice by this store.
  util::Status s = FindSubjectIn(writer_, find_sql.c_str(), name, &subject);
  if (s.IsNotFound()) {
    subject.id = model::NewTimeUuid();
    subject.name = name;
    subject.roles = roles;
    // Both times are bound once, as ?4 used twice in the insert.
    subject.registered = subject.modified = now;
    Statement insert(writer_,
                     "INSERT INTO subjects (id, name, roles, registered_ns, modified_ns) "
                     "VALUES (?1, ?2, ?3, ?4, ?4)");
    insert.Bind(1, subject.id.String())
        .Bind(2, name)
        .Bind(3, JoinRoles(roles))
        .Bind(4, UnixNanos(now));
    if (insert.Step() != SQLITE_DONE) return insert.Error("registering a subject");
  } else if (!s.ok()) {
    return s;
  } else if (subject.roles != roles) {
    subject.roles = roles;
    subject.modified = now;
    Statement update(writer_, "UPDATE subjects SET roles = ?2, modified_ns = ?3 WHERE id = ?1");
    update.Bind(1, subject.id.String()).Bind(2, JoinRoles(roles)).Bind(3, UnixNanos(now));
    if (update.Step() != SQLITE_DONE) return update.Error("updating a subject's roles");
  }
  *out = std::move(subject);
  return util::Status::OK();
}

// Sorted by name. One unreadable row fails the whole list and leaves *out unchanged.
util::Status SqliteStore::ListSubjects(std::vector<Subject>* out) {
  util::MutexLock lock(mu_);
  static const std::string sql =
      fmt::format("SELECT {} FROM subjects ORDER BY name", kSubjectColumns);
  Statement list(reader_, sql.c_str());
  std::vector<Subject> subjects;
  int rc;
  while ((rc = list.Step()) == SQLITE_ROW) {
    Subject subject;
    util::Status s = ReadSubject(list, &subject);
    if (!s.ok()) return s;
    subjects.push_back(std::move(subject));
  }
  if (rc != SQLITE_DONE) return list.Error("listing subjects");
  *out = std::move(subjects);
  return util::Status::OK();
}

// Lives on AddResult's stack. result is borrowed, and CommitResults fills status and inserted.
struct SqliteStore::PendingResult {
  const model::CheckResult* result;
  int64_t received_ns;
  std::string time_text;
  util::Status status;
  bool inserted = false;
};

namespace {

// Binds ?1 to ?8 (ID, subject, check, time in seconds, nanoseconds and as text, status,
// arrival) of the statements that write a result's row and its latest_results row.
template <typename Pending>
void BindRow(const Pending& pending, Statement& statement) {
  // The same bindings serve both statements: kUpsertLatest takes ?1 as result_id and ?2 and ?3 as
  // its key.
  const model::CheckResult& result = *pending.result;
  statement.Bind(1, result.id.String())
      .Bind(2, result.subject_check.subject_id.String())
      .Bind(3, result.subject_check.check_id.String())
      .Bind(4, result.time.unix_seconds)
      .Bind(5, static_cast<int64_t>(result.time.nanos))
      .Bind(6, pending.time_text)
      .Bind(7, static_cast<int64_t>(result.status))
      .Bind(8, pending.received_ns);
}

}  // namespace

// The time is formatted before submission, so a time that cannot be formatted fails without
// touching the database.
util::Status SqliteStore::AddResult(const model::CheckResult& result, const model::Time& received,
                                    bool* inserted) {
  PendingResult pending{&result, UnixNanos(received), {}, {}};
  util::Status s = model::FormatRfc3339(result.time, &pending.time_text);
  if (!s.ok()) return s;
  // The callback receives a batch of pending results and commits them together under writer_mu_.
  // pending is read back right after Submit.
  commits_.Submit(&pending, [this](const std::vector<PendingResult*>& batch) {
    util::MutexLock lock(writer_mu_);
    CommitResults(batch);
  });
  // *inserted is set only on success.
  if (pending.status.ok()) *inserted = pending.inserted;
  return pending.status;
}

// One transaction per batch, so the whole group shares a single commit flush.
void SqliteStore::CommitResults(const std::vector<PendingResult*>& batch) {
  auto fail_all = [&](const util::Status& s) {
    for (PendingResult* pending : batch) pending->status = s;
  };
  // Every result in the batch gets the same error when the store is closed or the transaction
  // cannot start.
  if (writer_.db == nullptr) return fail_all(util::Status::Error("database: not open"));
  util::Status s = Exec(writer_.db, "BEGIN IMMEDIATE");
  if (!s.ok()) return fail_all(s);
  for (PendingResult* pending : batch) {
    Statement insert(writer_,
                     "INSERT INTO results (id, subject_id, check_id, time_s, time_nanos, "
                     "time_text, status, received_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                     "ON CONFLICT (id) DO NOTHING");
    BindRow(*pending, insert);
    // A failed insert fails only its own result while the transaction is still open. The rest of
    // the batch goes on.
    if (insert.Step() != SQLITE_DONE) {
      pending->status = insert.Error("storing a result");
      // Some failures (a full disk) end the transaction: then nothing of it is kept.
      if (sqlite3_get_autocommit(writer_.db)) return fail_all(pending->status);
      continue;
    }
    // ON CONFLICT DO NOTHING changes no row for a known ID. That result is then reported as not
    // inserted, with an OK status.
    pending->inserted = sqlite3_changes(writer_.db) > 0;
    if (!pending->inserted) continue;  // a repeated ID changes nothing
    // With a latest row at 100 s 5 ns, a result at 100 s 3 ns, or at exactly 100 s 5 ns, leaves it
    // unchanged. One at 101 s replaces it.
    Statement latest(writer_, kUpsertLatest);
    BindRow(*pending, latest);
    if (latest.Step() != SQLITE_DONE) {
      // The result would stay without its latest row: keep nothing of the batch.
      fail_all(latest.Error("storing the latest result"));
      (void)Exec(writer_.db, "ROLLBACK");
      return;
    }
  }
  // On a failed commit every result gets the error, including any that had already failed with
  // their own.
  s = Exec(writer_.db, "COMMIT");
  if (!s.ok()) {
    (void)Exec(writer_.db, "ROLLBACK");
    fail_all(s);
  }
}

// A primary-key lookup. No row gives OK with *out reset.
util::Status SqliteStore::LatestResult(const model::Uuid& subject, const model::Uuid& check,
                                       std::optional<StoredResult>* out) {
  util::MutexLock lock(mu_);
  static const std::string sql = fmt::format(
      "SELECT {} FROM latest_results WHERE subject_id = ?1 AND check_id = ?2", kLatestColumns);
  Statement latest(reader_, sql.c_str());
  latest.Bind(1, subject.String()).Bind(2, check.String());
  int rc = latest.Step();
  if (rc == SQLITE_DONE) {
    out->reset();
    return util::Status::OK();
  }
  if (rc != SQLITE_ROW) return latest.Error("reading the latest result");
  StoredResult result;
  util::Status s = ReadLatest(latest, &result);
  if (!s.ok()) return s;
  *out = std::move(result);
  return util::Status::OK();
}

// With no ORDER BY, the rows come back in whatever order SQLite returns them.
util::Status SqliteStore::LatestResults(std::vector<StoredResult>* out) {
  util::MutexLock lock(mu_);
  static const std::string sql = fmt::format("SELECT {} FROM latest_results", kLatestColumns);
  Statement all(reader_, sql.c_str());
  std::vector<StoredResult> results;
  int rc;
  while ((rc = all.Step()) == SQLITE_ROW) {
    util::Status s = ReadLatest(all, &results.emplace_back());
    if (!s.ok()) return s;
  }
  if (rc != SQLITE_DONE) return all.Error("reading the latest results");
  *out = std::move(results);
  return util::Status::OK();
}

// Counts the subject's results of one check per bucket of bucket_seconds, starting at
// from_unix_seconds, and keeps the worst status of each bucket. With a start of 1000, buckets of
// 60 s and 60 buckets, the range is 1000 to 4600, and a result at 1130 falls in bucket (1130 -
// 1000) / 60 = 2.
util::Status SqliteStore::Strip(const model::Uuid& subject, const model::Uuid& check,
                                int64_t from_unix_seconds, int bucket_seconds, int buckets,
                                std::vector<StripBucket>* out) {
  if (bucket_seconds <= 0 || buckets <= 0) return util::Status::Error("bad strip layout");
  util::MutexLock lock(mu_);
  Statement strip(reader_,
                  "SELECT (time_s - ?3) / ?4 AS bucket, status, COUNT(*) FROM results "
                  "WHERE check_id = ?1 AND subject_id = ?2 AND time_s >= ?3 AND time_s < ?5 "
                  "GROUP BY bucket, status");
  strip.Bind(1, check.String())
      .Bind(2, subject.String())
      .Bind(3, from_unix_seconds)
      .Bind(4, static_cast<int64_t>(bucket_seconds))
      .Bind(5, from_unix_seconds + static_cast<int64_t>(bucket_seconds) * buckets);
  // Buckets with no results stay default-constructed.
  std::vector<StripBucket> result(static_cast<size_t>(buckets));
  int rc;
  while ((rc = strip.Step()) == SQLITE_ROW) {
    int64_t index = strip.Int(0);
    // time_s is at least ?3, so the integer division is never negative. The index check guards the
    // vector anyway.
    if (index < 0 || index >= buckets) continue;
    StripBucket& bucket = result[static_cast<size_t>(index)];
    auto status = static_cast<model::CheckStatus>(strip.Int(1));
    // count sums the groups of every status in the bucket.
    bucket.count += static_cast<int>(strip.Int(2));
    if (Severity(status) > Severity(bucket.worst)) bucket.worst = status;
  }
  if (rc != SQLITE_DONE) return strip.Error("reading the results of the last hour");
  *out = std::move(result);
  return util::Status::OK();
}

// The subquery caps one call at limit rows, since plain SQLite has no DELETE ... LIMIT, and uses
// the received_ns index. latest_results is not touched, so a subject's latest result outlives its
// removal from results.
util::Status SqliteStore::RemoveResultsReceivedBefore(const model::Time& cutoff, int limit,
                                                      int* removed) {
  util::MutexLock lock(writer_mu_);
  Statement remove(writer_,
                   "DELETE FROM results WHERE rowid IN (SELECT rowid FROM results "
                   "WHERE received_ns < ?1 LIMIT ?2)");
  remove.Bind(1, UnixNanos(cutoff)).Bind(2, static_cast<int64_t>(limit));
  if (remove.Step() != SQLITE_DONE) return remove.Error("removing old results");
  *removed = sqlite3_changes(writer_.db);
  return util::Status::OK();
}

// Inserts the digest only if it is new, then reads back the stored time. Calls at t1 and then at
// t2 both return t1.
util::Status SqliteStore::FirstLoaded(const std::string& digest, const model::Time& now,
                                      model::Time* first) {
  util::MutexLock lock(mu_);
  Statement insert(reader_,
                   "INSERT INTO configurations (digest, first_loaded_ns) VALUES (?1, ?2) "
                   "ON CONFLICT (digest) DO NOTHING");
  insert.Bind(1, digest).Bind(2, UnixNanos(now));
  if (insert.Step() != SQLITE_DONE) return insert.Error("recording the configuration");
  Statement find(reader_, "SELECT first_loaded_ns FROM configurations WHERE digest = ?1");
  find.Bind(1, digest);
  if (find.Step() != SQLITE_ROW) return find.Error("reading the configuration's first load");
  *first = model::Time::FromUnixNanos(find.Int(0));
  return util::Status::OK();
}

}  // namespace taviro::coordinator_server
