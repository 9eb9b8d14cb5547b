/*
 * Ranks check statuses for worst-of comparisons, and opens the PostgreSQL or SQLite store that a
 * location names, handing it to the caller only once its Open succeeds.
 */
#include "tools/coordinator/store.h"

#include "tools/coordinator/postgres_store.h"
#include "tools/coordinator/sqlite_store.h"

namespace taviro::coordinator_server {

int Severity(model::CheckStatus status) {
  switch (status) {
    case model::CheckStatus::kOk:
      return 1;
    case model::CheckStatus::kWarning:
      return 2;
    case model::CheckStatus::kFailed:
      return 3;
    case model::CheckStatus::kCritical:
      return 4;
    default:
      // Any status not listed, such as kNone, ranks 0, below kOk.
      return 0;
  }
}

util::Status OpenStore(const std::string& location, std::unique_ptr<Store>* out) {
  if (IsPostgresLocation(location)) {
    auto store = std::make_unique<PostgresStore>();
    util::Status s = store->Open(location);
    // On failure `*out` is left untouched, so the caller keeps whatever it held.
    if (!s.ok()) return s;
    *out = std::move(store);
    return util::Status::OK();
  }
  auto store = std::make_unique<SqliteStore>();
  util::Status s = store->Open(location);
  if (!s.ok()) return s;
  *out = std::move(store);
  return util::Status::OK();
}

}  // namespace taviro::coordinator_server
