#include "tools/coordinator/sqlite_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tools/coordinator/store_test_backends.h"

namespace taviro::coordinator_server {
namespace {

TEST(SqliteStoreTest, OpenRefusesAFileThatIsNoDatabase) {
  testing::SqliteTestDatabase db;
  std::string junk = db.dir() + "/junk.db";
  std::ofstream(junk) << std::string(4096, 'x');
  SqliteStore store;
  util::Status s = store.Open(junk);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("not a database"), std::string::npos) << s.message();

  EXPECT_FALSE(store.Open(db.dir() + "/missing-folder/c.db").ok());
}

}  // namespace
}  // namespace taviro::coordinator_server
