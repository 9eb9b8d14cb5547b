/*
 * A subject, result and configuration store on PostgreSQL through libpq. Open first creates or
 * upgrades the schema on a separate connection under an advisory lock. It then keeps a pool of
 * Connection objects; each has every statement prepared on it. Most methods lease a connection,
 * run one prepared statement and turn its rows into model values, and each error becomes a status
 * whose message begins "database:". AddResult hands each result to commits_. Its callback,
 * CommitResults, sends the whole batch as column arrays in one statement and tells each caller
 * whether its ID was new.
 */
#include "tools/coordinator/postgres_store.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <array>
#include <cctype>
#include <charconv>
#include <unordered_map>

#include "model/duration_text.h"
#include "model/time_text.h"
#include "tools/coordinator/stored_values.h"

namespace taviro::coordinator_server {
namespace {

// Each step upgrades the schema from the version before it; steps are never changed once
// released, new ones are appended.
constexpr std::array<const char*, 2> kMigrations = {
    R"sql(
CREATE TABLE subjects (
  id uuid PRIMARY KEY,
  name text NOT NULL UNIQUE,
  roles text NOT NULL,
  registered_ns bigint NOT NULL,
  modified_ns bigint NOT NULL
);
CREATE TABLE results (
  id uuid PRIMARY KEY,
  subject_id uuid NOT NULL,
  check_id uuid NOT NULL,
  time_s bigint NOT NULL,
  time_nanos integer NOT NULL,
  time_text text NOT NULL,
  status smallint NOT NULL,
  received_ns bigint NOT NULL
);
CREATE INDEX results_by_check_time ON results (check_id, subject_id, time_s, time_nanos);
CREATE INDEX results_by_received ON results (received_ns);
CREATE TABLE configurations (
  digest text PRIMARY KEY,
  first_loaded_ns bigint NOT NULL
);
)sql",
    // The latest result of each subject's check, filled from the results stored so far.
    R"sql(
CREATE TABLE latest_results (
  subject_id uuid NOT NULL,
  check_id uuid NOT NULL,
  result_id uuid NOT NULL,
  time_s bigint NOT NULL,
  time_nanos integer NOT NULL,
  time_text text NOT NULL,
  status smallint NOT NULL,
  received_ns bigint NOT NULL,
  PRIMARY KEY (subject_id, check_id)
);
INSERT INTO latest_results
  (subject_id, check_id, result_id, time_s, time_nanos, time_text, status, received_ns)
SELECT DISTINCT ON (subject_id, check_id)
  subject_id, check_id, id, time_s, time_nanos, time_text, status, received_ns
FROM results ORDER BY subject_id, check_id, time_s DESC, time_nanos DESC;
)sql",
};

// Any fixed number: Coordinators that share a database take this lock while they create
// or upgrade the schema, so only the first of them does it.
constexpr int64_t kSchemaLockKey = 0x7461766972'6f01;

// `name` is the server-side name that Run and PQexecPrepared pass; `sql` is the text prepared
// under it on every connection.
struct PreparedStatement {
  const char* name;
  std::string sql;
};

// The order ReadSubject reads by column index; the ID is cast to text so that ParseUuid can read
// it.
constexpr const char* kSubjectColumns = "id::text, name, roles, registered_ns, modified_ns";

// The order ReadLatest reads by column index. The result time is read back from time_text, not
// from time_s and time_nanos.
constexpr const char* kLatestColumns =
    "subject_id::text, check_id::text, result_id::text, time_text, status, received_ns";

// Stores a batch of results, given as one array per column, in one statement (so in one
// transaction and one commit) and answers the IDs that were new. The latest row of each
// check is replaced only by a later result, and only by a new one. Rows are taken in
// one order (results by ID, then latest rows by subject and check) so that batches of
// Coordinators sharing the database wait on each other without deadlocks.
constexpr const char* kInsertResults = R"sql(
WITH batch AS (
  SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::uuid[], $4::bigint[], $5::integer[],
                       $6::text[], $7::smallint[], $8::bigint[])
    AS b(id, subject_id, check_id, time_s, time_nanos, time_text, status, received_ns)
), stored AS (
  INSERT INTO results (id, subject_id, check_id, time_s, time_nanos, time_text, status,
                       received_ns)
  SELECT * FROM batch ORDER BY id
  ON CONFLICT (id) DO NOTHING
  RETURNING *
), latest AS (
  INSERT INTO latest_results (subject_id, check_id, result_id, time_s, time_nanos, time_text,
                              status, received_ns)
  SELECT DISTINCT ON (subject_id, check_id)
    subject_id, check_id, id, time_s, time_nanos, time_text, status, received_ns
  FROM stored ORDER BY subject_id, check_id, time_s DESC, time_nanos DESC
  ON CONFLICT (subject_id, check_id) DO UPDATE SET
    result_id = EXCLUDED.result_id, time_s = EXCLUDED.time_s,
    time_nanos = EXCLUDED.time_nanos, time_text = EXCLUDED.time_text,
    status = EXCLUDED.status, received_ns = EXCLUDED.received_ns
  WHERE (EXCLUDED.time_s, EXCLUDED.time_nanos) >
        (latest_results.time_s, latest_results.time_nanos)
)
SELECT id::text FROM stored
)sql";

// Every statement that carries values, prepared on each connection. Never destroyed:
// request threads may still use it while the process exits.
const std::vector<PreparedStatement>& Statements() {
  // Every entry is prepared in Connection::Ready, so a statement added here can be run by name on
  // any pooled connection. insert_subject uses $4 for both registered_ns and modified_ns. strip
  // numbers its buckets by integer division of the offset from $3.
  static const auto* statements = new std::vector<PreparedStatement>{
      {"find_subject_by_name",
       fmt::format("SELECT {} FROM subjects WHERE name = $1", kSubjectColumns)},
      {"find_subject_by_id",
       fmt::format("SELECT {} FROM subjects WHERE id = $1::uuid", kSubjectColumns)},
      {"list_subjects", fmt::format("SELECT {} FROM subjects ORDER BY name", kSubjectColumns)},
      {"insert_subject",
       "INSERT INTO subjects (id, name, roles, registered_ns, modified_ns) "
       "VALUES ($1::uuid, $2, $3, $4::bigint, $4::bigint) ON CONFLICT (name) DO NOTHING"},
      {"update_roles",
       "UPDATE subjects SET roles = $2, modified_ns = $3::bigint WHERE id = $1::uuid"},
      {"insert_results", kInsertResults},
      {"latest_result", fmt::format("SELECT {} FROM latest_results WHERE subject_id = $1::uuid "
                                    "AND check_id = $2::uuid",
                                    kLatestColumns)},
      {"latest_results", fmt::format("SELECT {} FROM latest_results", kLatestColumns)},
      {"strip",
       "SELECT (time_s - $3::bigint) / $4::bigint AS bucket, status, COUNT(*) FROM results "
       "WHERE check_id = $1::uuid AND subject_id = $2::uuid AND time_s >= $3::bigint "
       "AND time_s < $5::bigint GROUP BY bucket, status"},
      {"remove_old_results",
       "DELETE FROM results WHERE id IN (SELECT id FROM results "
       "WHERE received_ns < $1::bigint LIMIT $2::bigint)"},
      {"record_configuration",
       "INSERT INTO configurations (digest, first_loaded_ns) VALUES ($1, $2::bigint) "
       "ON CONFLICT (digest) DO NOTHING"},
      {"find_configuration", "SELECT first_loaded_ns FROM configurations WHERE digest = $1"},
  };
  return *statements;
}

// The server's or libpq's last error text on one line.
std::string ErrorText(PGconn* conn, const PGresult* res = nullptr) {
  // The result's own message is preferred; the connection's last message is the fallback.
  std::string text = res != nullptr ? PQresultErrorMessage(res) : "";
  if (text.empty() && conn != nullptr) text = PQerrorMessage(conn);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // Line ends inside become spaces, so "ERROR: x\nDETAIL: y\n" becomes "ERROR: x DETAIL: y".
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text.empty() ? "unknown error" : text;
}

// One answer of the server; cleared when it goes out of scope.
class Result {
 public:
  // Takes ownership of `res`, which may be null.
  explicit Result(PGresult* res = nullptr) : res_(res) {}
  ~Result() { PQclear(res_); }
  Result(const Result&) = delete;
  // Copying is deleted so that PQclear runs exactly once per answer.
  Result& operator=(const Result&) = delete;

  PGresult* get() const { return res_; }
  ExecStatusType status() const { return PQresultStatus(res_); }
  // Success is either a command without rows or a query with rows; every other state, including a
  // fatal error, counts as failure.
  bool ok() const {
    ExecStatusType s = status();
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  int rows() const { return PQntuples(res_); }
  // Built from the pointer and the field's length rather than up to a terminating zero.
  std::string Text(int row, int column) const {
    return std::string(PQgetvalue(res_, row, column),
                       static_cast<size_t>(PQgetlength(res_, row, column)));
  }
  // Decimal text is parsed with from_chars. An empty field, as libpq gives for NULL, or text that
  // does not parse yields 0.
  int64_t Int(int row, int column) const {
    int64_t value = 0;
    const char* text = PQgetvalue(res_, row, column);
    std::from_chars(text, text + PQgetlength(res_, row, column), value);
    return value;
  }
  // Rows that an INSERT, UPDATE or DELETE touched.
  int Changed() const {
    int value = 0;
    const char* text = PQcmdTuples(res_);
    std::from_chars(text, text + std::char_traits<char>::length(text), value);
    return value;
  }

 private:
  PGresult* res_;
};

// Columns: id, name, roles, registered_ns, modified_ns.
util::Status ReadSubject(const Result& res, int row, Subject* out) {
  // Filled into a local copy, so `*out` is only replaced when the stored ID parses.
  Subject subject;
  util::Status s = model::ParseUuid(res.Text(row, 0), &subject.id);
  if (!s.ok()) return util::Status::Error("database: stored subject ID: " + s.message());
  subject.name = res.Text(row, 1);
  subject.roles = SplitStoredRoles(res.Text(row, 2));
  subject.registered = model::Time::FromUnixNanos(res.Int(row, 3));
  subject.modified = model::Time::FromUnixNanos(res.Int(row, 4));
  *out = std::move(subject);
  return util::Status::OK();
}

// Columns: kLatestColumns.
util::Status ReadLatest(const Result& res, int row, StoredResult* out) {
  // Written into `*out` field by field, so a failure can leave it partly filled. ReadRows discards
  // such a row along with the whole read.
  util::Status s = model::ParseUuid(res.Text(row, 0), &out->subject_check.subject_id);
  if (s.ok()) s = model::ParseUuid(res.Text(row, 1), &out->subject_check.check_id);
  if (s.ok()) s = model::ParseUuid(res.Text(row, 2), &out->id);
  if (s.ok()) s = model::ParseRfc3339(res.Text(row, 3), &out->time);
  if (!s.ok()) return util::Status::Error("database: stored result: " + s.message());
  // The status is stored as the enum's integer value and cast back here.
  out->status = static_cast<model::CheckStatus>(res.Int(row, 4));
  out->received = model::Time::FromUnixNanos(res.Int(row, 5));
  return util::Status::OK();
}

// Every row of `res`, each read with `read`; `*out` is replaced only when all were read.
template <typename T>
util::Status ReadRows(const Result& res, util::Status (*read)(const Result&, int, T*),
                      std::vector<T>* out) {
  // Sized up front so that each row is read in place. The first failing row ends the read with
  // `*out` untouched.
  std::vector<T> items(static_cast<size_t>(res.rows()));
  for (int row = 0; row < res.rows(); ++row) {
    util::Status s = read(res, row, &items[static_cast<size_t>(row)]);
    if (!s.ok()) return s;
  }
  *out = std::move(items);
  return util::Status::OK();
}

// Gives messages such as "database: finding a subject: <server text>".
util::Status Failure(const char* what, PGconn* conn, const PGresult* res = nullptr) {
  return util::Status::Error(fmt::format("database: {}: {}", what, ErrorText(conn, res)));
}

}  // namespace

// One server connection with the statements prepared on it.
class PostgresStore::Connection {
 public:
  ~Connection() { PQfinish(conn_); }

  // Connects (again, when the connection was lost) and prepares the statements.
  util::Status Ready(const std::string& conninfo) {
    // A live connection keeps the statements prepared on it, so nothing more is needed.
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return util::Status::OK();
    // Prepared statements belong to the server session. A new connection therefore has to set the
    // timeout and prepare every statement again.
    PQfinish(conn_);
    // Settings given before the caller's words are defaults that the words may override.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "taviro-coordinator", conninfo.c_str(), nullptr};
    // With expand_dbname set, the dbname value may be a whole connection string or URI, and its
    // settings take the place of the keys given before it.
    conn_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (PQstatus(conn_) != CONNECTION_OK) return Failure("connecting", conn_);
    // A statement that takes longer than this fails rather than holding a request thread.
    Result timeout(PQexec(conn_, "SET statement_timeout = '30s'"));
    if (!timeout.ok()) return Failure("setting the statement timeout", conn_, timeout.get());
    for (const PreparedStatement& statement : Statements()) {
      Result prepared(PQprepare(conn_, statement.name, statement.sql.c_str(), 0, nullptr));
      if (!prepared.ok()) return Failure("preparing a statement", conn_, prepared.get());
    }
    return util::Status::OK();
  }

  PGconn* get() const { return conn_; }

  // Runs a prepared statement with text parameters.
  PGresult* Run(const char* name, std::initializer_list<std::string> params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    return PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr,
                          nullptr, 0);
  }

 private:
  PGconn* conn_ = nullptr;
};

namespace {

// Creates or upgrades the schema in one transaction, under a lock that every Coordinator
// sharing the database takes for it.
util::Status Migrate(PGconn* conn) {
  // Runs one SQL text. Any failure is reported as "creating the tables".
  auto exec = [&](const char* sql) -> util::Status {
    Result res(PQexec(conn, sql));
    if (!res.ok()) return Failure("creating the tables", conn, res.get());
    return util::Status::OK();
  };
  // Everything runs inside one transaction, so the advisory lock, every step and every version
  // record end together at COMMIT or ROLLBACK.
  util::Status s = exec("BEGIN");
  if (!s.ok()) return s;
  // Rolls back and passes the original failure on; the outcome of the rollback itself is ignored.
  auto fail = [&](util::Status failure) {
    Result rollback(PQexec(conn, "ROLLBACK"));
    return failure;
  };
  {
    std::string key = std::to_string(kSchemaLockKey);
    const char* values[] = {key.c_str()};
    // pg_advisory_xact_lock waits while another session holds the lock and is released when the
    // transaction ends. A second Coordinator therefore waits here, then reads the version the
    // first one recorded and runs no step.
    Result lock(PQexecParams(conn, "SELECT pg_advisory_xact_lock($1::bigint)", 1, nullptr, values,
                             nullptr, nullptr, 0));
    if (!lock.ok()) return fail(Failure("locking the schema", conn, lock.get()));
  }
  s = exec(
      "CREATE TABLE IF NOT EXISTS taviro_migrations ("
      "version integer PRIMARY KEY, applied timestamptz NOT NULL DEFAULT now())");
  if (!s.ok()) return fail(s);
  // COALESCE turns the empty table of a fresh database into version 0, so every step runs.
  Result version(PQexec(conn, "SELECT COALESCE(MAX(version), 0) FROM taviro_migrations"));
  if (!version.ok()) return fail(Failure("reading the schema version", conn, version.get()));
  int64_t current = version.Int(0, 0);
  // A database upgraded by a program with more steps is refused, for example version 3 when only
  // two steps exist here.
  if (current > static_cast<int64_t>(kMigrations.size())) {
    return fail(util::Status::Error(
        fmt::format("database: schema version {} is newer than this program's {}", current,
                    kMigrations.size())));
  }
  // The version counts the steps already applied. At version 1 only kMigrations[1] runs and
  // version 2 is recorded; at version 2 nothing runs before COMMIT.
  for (size_t step = static_cast<size_t>(current); step < kMigrations.size(); ++step) {
    s = exec(kMigrations[step]);
    if (s.ok()) {
      std::string number = std::to_string(step + 1);
      const char* values[] = {number.c_str()};
      Result record(PQexecParams(conn, "INSERT INTO taviro_migrations (version) VALUES ($1::int)",
                                 1, nullptr, values, nullptr, nullptr, 0));
      // A step counts only when its version row is also written; otherwise the whole transaction
      // is rolled back.
      if (!record.ok()) s = Failure("recording the schema version", conn, record.get());
    }
    if (!s.ok()) return fail(s);
  }
  // The commit also releases the schema lock.
  return exec("COMMIT");
}

}  // namespace

// A pool size below 1 is raised to 1, so 0 or -3 give a pool of one connection.
PostgresStore::PostgresStore(int pool_size) : pool_size_(pool_size < 1 ? 1 : pool_size) {}

PostgresStore::~PostgresStore() { Close(); }

util::Status PostgresStore::Open(const std::string& conninfo) {
  {
    util::MutexLock lock(mu_);
    // The lock is released before the slow connecting below, so other calls are not held up
    // meanwhile.
    if (open_) return util::Status::Error("database: already open");
  }
  auto conn = std::make_unique<Connection>();
  // Tables first, statements after: a fresh database has nothing to prepare them on.
  {
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "taviro-coordinator", conninfo.c_str(), nullptr};
    // The setup connection is separate from the pool and is closed whether the migration succeeded
    // or not.
    PGconn* setup = PQconnectdbParams(keys, values, 1);
    util::Status s =
        PQstatus(setup) == CONNECTION_OK ? Migrate(setup) : Failure("connecting", setup);
    PQfinish(setup);
    // The message names the location as DescribeLocation renders it, which for a PostgreSQL
    // location holds only user, host, port and database.
    if (!s.ok())
      return util::Status::Error(fmt::format("{} ({})", s.message(), DescribeLocation(conninfo)));
  }
  util::Status s = conn->Ready(conninfo);
  if (!s.ok()) {
    return util::Status::Error(fmt::format("{} ({})", s.message(), DescribeLocation(conninfo)));
  }
  util::MutexLock lock(mu_);
  conninfo_ = conninfo;
  open_ = true;
  // Only this one connection is made now; Acquire makes the others as demand grows, up to
  // pool_size_.
  free_.push_back(std::move(conn));
  return util::Status::OK();
}

void PostgresStore::Close() {
  util::MutexLock lock(mu_);
  // Once open_ is false, waiting Acquire calls fail with "not open" and Release drops the
  // connections handed back.
  open_ = false;
  // Connections in use are closed when they come back.
  free_.clear();
  // Every waiter is woken so that each one sees the store closed.
  free_cv_.notify_all();
}

util::Status PostgresStore::Acquire(std::unique_ptr<Connection>* out) {
  util::MutexLock lock(mu_);
  auto ready = [&]() REQUIRES(mu_) {
    // The wait ends when the store is closed, a free connection exists, or a new one fits. With a
    // pool of 4, in_use_ 3 and no free connection, 3 < 4 allows a new one; with in_use_ 4 the
    // caller waits up to kPoolWait.
    return !open_ || !free_.empty() || in_use_ + static_cast<int>(free_.size()) < pool_size_;
  };
  // WaitFor returns false when the condition still fails after kPoolWait.
  if (!lock.WaitFor(free_cv_, kPoolWait, ready)) {
    return util::Status::Error(
        fmt::format("database: all {} connections busy for {} s", pool_size_, kPoolWait.count()));
  }
  if (!open_) return util::Status::Error("database: not open");
  std::unique_ptr<Connection> conn;
  if (!free_.empty()) {
    conn = std::move(free_.back());
    free_.pop_back();
  } else {
    conn = std::make_unique<Connection>();
  }
  // The slot is counted before unlocking, so concurrent calls cannot exceed pool_size_ while this
  // one connects.
  ++in_use_;
  // Copied under the lock for use after unlocking.
  std::string conninfo = conninfo_;
  lock.Unlock();
  // Connecting happens outside the lock: other threads keep using the pool meanwhile.
  util::Status s = conn->Ready(conninfo);
  if (!s.ok()) {
    // Release(nullptr) gives the slot back and wakes a waiter; the failed connection is destroyed
    // with `conn`.
    Release(nullptr);
    return s;
  }
  *out = std::move(conn);
  return util::Status::OK();
}

void PostgresStore::Release(std::unique_ptr<Connection> conn) {
  util::MutexLock lock(mu_);
  --in_use_;
  // A broken connection is dropped; the next Acquire makes a new one in its place.
  if (open_ && conn != nullptr && PQstatus(conn->get()) == CONNECTION_OK &&
      PQtransactionStatus(conn->get()) == PQTRANS_IDLE) {
    free_.push_back(std::move(conn));
  }
  // A waiter is woken even when the connection was dropped, since the freed slot lets it make a
  // new one.
  free_cv_.notify_one();
}

PostgresStore::Lease::Lease(PostgresStore* store) : store_(store) {
  // Acquire in the constructor; status() tells whether conn_ may be used.
  status_ = store->Acquire(&conn_);
}

PostgresStore::Lease::~Lease() {
  // After a failed Acquire, conn_ is null and the slot was already given back, so nothing is
  // released twice.
  if (conn_ != nullptr) store_->Release(std::move(conn_));
}

// Declares a lease and returns its status from the enclosing method when acquiring failed. The
// connection goes back to the pool when the method returns.
#define TAVIRO_LEASE(name) \
  Lease name(this);        \
  if (!name.status().ok()) return name.status()

util::Status PostgresStore::FindSubject(const std::string& name, Subject* out) {
  TAVIRO_LEASE(conn);
  Result res(conn->Run("find_subject_by_name", {name}));
  if (!res.ok()) return Failure("finding a subject", conn->get(), res.get());
  // A missing subject is NotFound, and `*out` is left untouched.
  if (res.rows() == 0) return util::Status::NotFound("The requested object could not be found");
  return ReadSubject(res, 0, out);
}

util::Status PostgresStore::FindSubjectById(const model::Uuid& id, Subject* out) {
  TAVIRO_LEASE(conn);
  Result res(conn->Run("find_subject_by_id", {id.String()}));
  if (!res.ok()) return Failure("finding a subject", conn->get(), res.get());
  if (res.rows() == 0) return util::Status::NotFound("The requested object could not be found");
  return ReadSubject(res, 0, out);
}

util::Status PostgresStore::RegisterSubject(const std::string& name,
                                            const std::vector<std::string>& roles,
                                            const model::Time& now, Subject* out) {
  TAVIRO_LEASE(conn);
  // Joined once; both the update and the insert store the same text.
  std::string joined = JoinRoles(roles);
  Subject subject;
  // Two tries: a subject that another Coordinator registers between our look-up and our
  // insert is found by the second look-up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result found(conn->Run("find_subject_by_name", {name}));
    if (!found.ok()) return Failure("finding a subject", conn->get(), found.get());
    if (found.rows() > 0) {
      util::Status s = ReadSubject(found, 0, &subject);
      if (!s.ok()) return s;
      // Roles are compared as ordered lists, so the same roles in another order also count as a
      // change. An update sets only roles and modified; registered stays as stored.
      if (subject.roles != roles) {
        subject.roles = roles;
        subject.modified = now;
        Result update(conn->Run("update_roles",
                                {subject.id.String(), joined, std::to_string(UnixNanos(now))}));
        if (!update.ok()) return Failure("updating a subject's roles", conn->get(), update.get());
      }
      *out = std::move(subject);
      return util::Status::OK();
    }
    // Each attempt makes a fresh time-based ID.
    subject.id = model::NewTimeUuid();
    subject.name = name;
    subject.roles = roles;
    subject.registered = subject.modified = now;
    Result insert(conn->Run("insert_subject",
                            {subject.id.String(), name, joined, std::to_string(UnixNanos(now))}));
    if (!insert.ok()) return Failure("registering a subject", conn->get(), insert.get());
    // The insert does nothing when the name already exists, so 0 changed rows means another
    // Coordinator took the name; the second pass then finds that subject. Losing both passes ends
    // in the error below.
    if (insert.Changed() > 0) {
      *out = std::move(subject);
      return util::Status::OK();
    }
  }
  return util::Status::Error("database: registering a subject: the name keeps changing hands");
}

util::Status PostgresStore::ListSubjects(std::vector<Subject>* out) {
  TAVIRO_LEASE(conn);
  Result res(conn->Run("list_subjects", {}));
  if (!res.ok()) return Failure("listing subjects", conn->get(), res.get());
  return ReadRows(res, &ReadSubject, out);
}

struct PostgresStore::PendingResult {
  // In the order of $1 to $8 of insert_results: ID, subject, check, seconds, nanoseconds, time
  // text, status, received nanoseconds.
  std::array<std::string, 8> params;
  util::Status status;
  bool inserted = false;
};

util::Status PostgresStore::AddResult(const model::CheckResult& result, const model::Time& received,
                                      bool* inserted) {
  PendingResult pending;
  // Formatting the time is the one step here that can fail, so it comes before anything is queued.
  util::Status s = model::FormatRfc3339(result.time, &pending.params[5]);
  if (!s.ok()) return s;
  pending.params[0] = result.id.String();
  pending.params[1] = result.subject_check.subject_id.String();
  pending.params[2] = result.subject_check.check_id.String();
  pending.params[3] = std::to_string(result.time.unix_seconds);
  pending.params[4] = std::to_string(result.time.nanos);
  pending.params[6] = std::to_string(static_cast<int>(result.status));
  pending.params[7] = std::to_string(UnixNanos(received));
  // The callback gets a batch of pending entries and writes status and inserted into each one;
  // this method reads them after Submit returns.
  commits_.Submit(&pending,
                  [this](const std::vector<PendingResult*>& batch) { CommitResults(batch); });
  // `*inserted` is written only on success.
  if (pending.status.ok()) *inserted = pending.inserted;
  return pending.status;
}

void PostgresStore::CommitResults(const std::vector<PendingResult*>& batch) {
  // Every poster in the batch gets the same status.
  auto fail_all = [&](const util::Status& s) {
    for (PendingResult* pending : batch) pending->status = s;
  };
  // One array literal per column. The values are IDs, numbers and RFC 3339 times made
  // above, quoted all the same so that no value can end its element early.
  std::array<std::string, 8> columns;
  for (size_t k = 0; k < columns.size(); ++k) {
    std::string& column = columns[k];
    // The capacity is estimated from the first entry's length plus two quotes and a comma per
    // value, plus the two braces.
    column.reserve(batch.size() * (batch[0]->params[k].size() + 3) + 2);
    column += '{';
    // For two IDs a and b the column becomes {"a","b"}, which is passed as the text of one array
    // parameter.
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) column += ',';
      column += '"';
      column += batch[i]->params[k];
      column += '"';
    }
    column += '}';
  }
  std::array<const char*, 8> values;
  for (size_t k = 0; k < values.size(); ++k) values[k] = columns[k].c_str();

  // A plain Acquire rather than a Lease, because this method returns nothing and reports through
  // the entries instead; the connection is released explicitly below.
  std::unique_ptr<Connection> conn;
  util::Status s = Acquire(&conn);
  if (!s.ok()) return fail_all(s);
  Result res(PQexecPrepared(conn->get(), "insert_results", 8, values.data(), nullptr, nullptr, 0));
  if (!res.ok()) {
    // Nothing of the batch was kept (or, after a lost connection, whether the commit
    // happened is unknown): the posters hear of a failure and send again, and the result
    // IDs make that harmless.
    fail_all(Failure("storing results", conn->get(), res.get()));
  } else {
    // Each new ID once; when one ID waits twice in the batch, its first poster stored it.
    std::unordered_map<std::string, int> fresh;
    // RETURNING yields only the rows actually inserted, so each new ID is counted as often as it
    // was stored.
    for (int row = 0; row < res.rows(); ++row) ++fresh[res.Text(row, 0)];
    for (PendingResult* pending : batch) {
      auto it = fresh.find(pending->params[0]);
      // When one ID is queued twice and stored once, the count of 1 goes to the first entry: it
      // gets true and the second gets false.
      pending->inserted = it != fresh.end() && it->second > 0;
      if (pending->inserted) --it->second;
    }
  }
  // If the statement left the connection broken, Release drops it instead of pooling it.
  Release(std::move(conn));
}

util::Status PostgresStore::LatestResult(const model::Uuid& subject, const model::Uuid& check,
                                         std::optional<StoredResult>* out) {
  TAVIRO_LEASE(conn);
  Result res(conn->Run("latest_result", {subject.String(), check.String()}));
  if (!res.ok()) return Failure("reading the latest result", conn->get(), res.get());
  // No latest row gives an empty optional and OK, not NotFound.
  if (res.rows() == 0) {
    out->reset();
    return util::Status::OK();
  }
  StoredResult result;
  util::Status s = ReadLatest(res, 0, &result);
  if (!s.ok()) return s;
  *out = std::move(result);
  return util::Status::OK();
}

util::Status PostgresStore::LatestResults(std::vector<StoredResult>* out) {
  TAVIRO_LEASE(conn);
  Result res(conn->Run("latest_results", {}));
  if (!res.ok()) return Failure("reading the latest results", conn->get(), res.get());
  return ReadRows(res, &ReadLatest, out);
}

util::Status PostgresStore::Strip(const model::Uuid& subject, const model::Uuid& check,
                                  int64_t from_unix_seconds, int bucket_seconds, int buckets,
                                  std::vector<StripBucket>* out) {
  // The layout is checked before a connection is leased.
  if (bucket_seconds <= 0 || buckets <= 0) return util::Status::Error("bad strip layout");
  TAVIRO_LEASE(conn);
  // The parameters are, in order: check, subject, start, bucket length and end. With start 1000,
  // 60-second buckets and 60 buckets, the end is 4600, and a result at 1125 falls in bucket (1125
  // − 1000) / 60 = 2.
  Result res(conn->Run("strip", {check.String(), subject.String(),
                                 std::to_string(from_unix_seconds), std::to_string(bucket_seconds),
                                 std::to_string(from_unix_seconds +
                                                static_cast<int64_t>(bucket_seconds) * buckets)}));
  if (!res.ok()) return Failure("reading the results of the last hour", conn->get(), res.get());
  // Every bucket exists, including those with no results, which keep their default count and worst
  // status.
  std::vector<StripBucket> strip(static_cast<size_t>(buckets));
  for (int row = 0; row < res.rows(); ++row) {
    int64_t index = res.Int(row, 0);
    // The WHERE bounds already keep the index from 0 to buckets − 1; rows outside that range are
    // skipped all the same.
    if (index < 0 || index >= buckets) continue;
    StripBucket& bucket = strip[static_cast<size_t>(index)];
    auto status = static_cast<model::CheckStatus>(res.Int(row, 1));
    // A bucket can come back as several rows, one per status, so counts add up and the most severe
    // status wins.
    bucket.count += static_cast<int>(res.Int(row, 2));
    if (Severity(status) > Severity(bucket.worst)) bucket.worst = status;
  }
  *out = std::move(strip);
  return util::Status::OK();
}

util::Status PostgresStore::RemoveResultsReceivedBefore(const model::Time& cutoff, int limit,
                                                        int* removed) {
  // Deletes at most `limit` rows from results alone; latest_results is not touched by this
  // statement. The count comes from the command tag.
  TAVIRO_LEASE(conn);
  Result res(
      conn->Run("remove_old_results", {std::to_string(UnixNanos(cutoff)), std::to_string(limit)}));
  if (!res.ok()) return Failure("removing old results", conn->get(), res.get());
  *removed = res.Changed();
  return util::Status::OK();
}

util::Status PostgresStore::FirstLoaded(const std::string& digest, const model::Time& now,
                                        model::Time* first) {
  TAVIRO_LEASE(conn);
  // The insert does nothing for a digest already recorded, so the read returns the time of its
  // first recording rather than `now`.
  Result insert(conn->Run("record_configuration", {digest, std::to_string(UnixNanos(now))}));
  if (!insert.ok()) return Failure("recording the configuration", conn->get(), insert.get());
  Result found(conn->Run("find_configuration", {digest}));
  if (!found.ok() || found.rows() == 0) {
    return Failure("reading the configuration's first load", conn->get(), found.get());
  }
  *first = model::Time::FromUnixNanos(found.Int(0, 0));
  return util::Status::OK();
}

// True for the two URI prefixes or for text that starts as a key=value word. For example,
// "dbname=x" and "host = db" are true, a path such as "/var/x" is false at once, and a bare word
// with no "=" is false.
bool IsPostgresLocation(const std::string& location) {
  if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0) {
    return true;
  }
  // key=value words start with a keyword of letters and underscores.
  size_t i = 0;
  while (i < location.size() &&
         (std::isalpha(static_cast<unsigned char>(location[i])) || location[i] == '_')) {
    ++i;
  }
  while (i < location.size() && location[i] == ' ') ++i;
  return i > 0 && i < location.size() && location[i] == '=';
}

std::string DescribeLocation(const std::string& location) {
  // Locations that are not PostgreSQL are returned unchanged.
  if (!IsPostgresLocation(location)) return location;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(location.c_str(), &error);
  if (options == nullptr) {
    // The parse error message is freed and a fixed text is returned instead.
    PQfreemem(error);
    return "PostgreSQL (unreadable connection string)";
  }
  std::string user, host, port, dbname;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // Options with no value are skipped.
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "user") user = o->val;
    // hostaddr fills the host only while no host value has been seen.
    if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
  }
  PQconninfoFree(options);
  // Written as user and "@" (when there is a user), host, ":" and port (when given), then "/" and
  // the database name; only these four settings are read, so no password appears.
  return fmt::format("postgresql://{}{}{}{}/{}", user, user.empty() ? "" : "@", host,
                     port.empty() ? "" : ":" + port, dbname);
}

}  // namespace taviro::coordinator_server
