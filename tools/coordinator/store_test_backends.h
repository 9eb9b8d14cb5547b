#pragma once

// The storage kinds that the store tests run against, each giving a fresh, empty
// database per test.

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "util/status.h"

namespace taviro::coordinator_server::testing {

// One empty database, removed again when this object goes.
class TestDatabase {
 public:
  virtual ~TestDatabase() = default;
  // What OpenStore takes to reach it.
  virtual const std::string& location() const = 0;
  // Runs `sql` (fixed text of the test, no outside input) on the database directly, as
  // an older program or an operator would.
  virtual util::Status Execute(const std::string& sql) const = 0;
};

class SqliteTestDatabase final : public TestDatabase {
 public:
  SqliteTestDatabase() {
    char pattern[] = "/tmp/coordinator_store_XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      dir_ = pattern;
      location_ = dir_ + "/c.db";
    }
  }
  ~SqliteTestDatabase() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& location() const override { return location_; }
  const std::string& dir() const { return dir_; }
  util::Status Execute(const std::string& sql) const override {
    sqlite3* db = nullptr;
    util::Status s;
    char* error = nullptr;
    if (sqlite3_open(location_.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      s = util::Status::Error(sql + ": " + (error ? error : sqlite3_errmsg(db)));
    }
    sqlite3_free(error);
    sqlite3_close(db);
    return s;
  }

 private:
  std::string dir_, location_;
};

// A database of its own on the PostgreSQL server that TAVIRO_TEST_POSTGRES names (libpq
// key=value words reaching a user that may create databases), dropped afterwards.
class PostgresTestDatabase final : public TestDatabase {
 public:
  // NotFound when TAVIRO_TEST_POSTGRES is not set, unless TAVIRO_TEST_POSTGRES_REQUIRED is.
  static util::Status Make(std::unique_ptr<TestDatabase>* out) {
    const char* server = getenv("TAVIRO_TEST_POSTGRES");
    if (server == nullptr || *server == '\0') {
      const char* required = getenv("TAVIRO_TEST_POSTGRES_REQUIRED");
      if (required != nullptr && *required != '\0') {
        return util::Status::Error("TAVIRO_TEST_POSTGRES is required but not set");
      }
      return util::Status::NotFound("TAVIRO_TEST_POSTGRES is not set");
    }
    static std::atomic<int> counter{0};
    auto db = std::unique_ptr<PostgresTestDatabase>(new PostgresTestDatabase(server));
    db->name_ = "taviro_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    util::Status s = db->Admin("CREATE DATABASE " + db->name_);
    if (!s.ok()) return s;
    db->location_ = db->server_ + " dbname=" + db->name_;
    *out = std::move(db);
    return util::Status::OK();
  }
  ~PostgresTestDatabase() override {
    if (!location_.empty()) (void)Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  const std::string& location() const override { return location_; }
  const std::string& server() const { return server_; }
  util::Status Execute(const std::string& sql) const override { return Run(location_, sql); }

 private:
  explicit PostgresTestDatabase(std::string server) : server_(std::move(server)) {}
  // `sql` holds no outside input: the names are made above.
  util::Status Admin(const std::string& sql) const { return Run(server_, sql); }
  static util::Status Run(const std::string& conninfo, const std::string& sql) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    util::Status s;
    if (PQstatus(conn) != CONNECTION_OK) {
      s = util::Status::Error(std::string("test server: ") + PQerrorMessage(conn));
    } else {
      PGresult* res = PQexec(conn, sql.c_str());
      if (PQresultStatus(res) != PGRES_COMMAND_OK) {
        s = util::Status::Error(sql + ": " + PQresultErrorMessage(res));
      }
      PQclear(res);
    }
    PQfinish(conn);
    return s;
  }

  std::string server_, name_, location_;
};

struct StoreBackend {
  std::string name;
  // Makes a fresh database. NotFound when this kind is not available to the tests.
  util::Status (*make)(std::unique_ptr<TestDatabase>* out);

  friend void PrintTo(const StoreBackend& backend, std::ostream* os) { *os << backend.name; }
};

inline util::Status MakeSqliteDatabase(std::unique_ptr<TestDatabase>* out) {
  auto db = std::make_unique<SqliteTestDatabase>();
  if (db->location().empty()) return util::Status::Error("cannot make a temporary folder");
  *out = std::move(db);
  return util::Status::OK();
}

inline std::vector<StoreBackend> StoreBackends() {
  return {{"SQLite", &MakeSqliteDatabase}, {"PostgreSQL", &PostgresTestDatabase::Make}};
}

}  // namespace taviro::coordinator_server::testing
