#pragma once

// The storage kinds that the store tests run against, each giving a fresh, empty
// database per test.

#include <stdlib.h>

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

 private:
  std::string dir_, location_;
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

inline std::vector<StoreBackend> StoreBackends() { return {{"SQLite", &MakeSqliteDatabase}}; }

}  // namespace taviro::coordinator_server::testing
