#include "tools/coordinator/postgres_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <thread>

#include "model/duration_text.h"
#include "tools/coordinator/store_test_backends.h"

namespace taviro::coordinator_server {
namespace {

model::Time At(int64_t unix_seconds) {
  return model::Time::FromUnixNanos(unix_seconds * model::kSecond);
}

TEST(PostgresLocationTest, TellsDatabasesFromFilesAndDescribesThemWithoutSecrets) {
  struct Case {
    std::string location;
    bool postgres;
    std::string described;
  };
  const Case cases[] = {
      {"taviro-coordinator.db", false, "taviro-coordinator.db"},
      {"/var/lib/taviro/c.db", false, "/var/lib/taviro/c.db"},
      {"./dbname=x.db", false, "./dbname=x.db"},
      {"postgresql://fleet:s3cret@db1:5433/taviro?sslmode=require", true,
       "postgresql://fleet@db1:5433/taviro"},
      {"postgres://db1/taviro", true, "postgresql://db1/taviro"},
      {"host=db1 dbname=taviro user=fleet password=s3cret", true, "postgresql://fleet@db1/taviro"},
      {"dbname = taviro", true, "postgresql:///taviro"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPostgresLocation(c.location), c.postgres) << c.location;
    EXPECT_EQ(DescribeLocation(c.location), c.described) << c.location;
  }
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::Status s = testing::PostgresTestDatabase::Make(&db_);
    if (s.IsNotFound()) GTEST_SKIP() << "PostgreSQL is not available";
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // Runs `sql` (fixed text) on the test database itself.
  void Exec(const std::string& sql) {
    PGconn* conn = PQconnectdb(db_->location().c_str());
    PGresult* res = PQexec(conn, sql.c_str());
    EXPECT_TRUE(PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
  }
  std::unique_ptr<testing::TestDatabase> db_;
};

TEST_F(PostgresStoreTest, SeveralCoordinatorsOnOneDatabaseActAsOne) {
  // Four Coordinators start at once on a fresh database: the schema is made once, and a
  // subject that all of them register at the same moment gets one ID.
  constexpr int kStores = 4;
  std::vector<std::unique_ptr<PostgresStore>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(std::make_unique<PostgresStore>(2));
  std::vector<util::Status> opened(kStores);
  std::vector<Subject> registered(kStores);
  std::vector<util::Status> registrations(kStores);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; ++i) {
      threads.emplace_back([&, i] {
        opened[i] = stores[i]->Open(db_->location());
        if (opened[i].ok()) {
          registrations[i] = stores[i]->RegisterSubject("web01", {"web"}, At(100), &registered[i]);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (int i = 0; i < kStores; ++i) {
    ASSERT_TRUE(opened[i].ok()) << opened[i].message();
    ASSERT_TRUE(registrations[i].ok()) << registrations[i].message();
    EXPECT_EQ(registered[i].id, registered[0].id);
  }

  // A result posted through two of them is stored once; all of them see it.
  model::CheckResult result;
  result.subject_check = {registered[0].id, registered[0].id};
  result.id = model::NewTimeUuid();
  result.time = At(1000);
  result.status = model::CheckStatus::kWarning;
  bool first = false, second = true;
  ASSERT_TRUE(stores[0]->AddResult(result, At(1000), &first).ok());
  ASSERT_TRUE(stores[1]->AddResult(result, At(1001), &second).ok());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  std::optional<StoredResult> latest;
  ASSERT_TRUE(
      stores[3]
          ->LatestResult(result.subject_check.subject_id, result.subject_check.check_id, &latest)
          .ok());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, result.id);

  model::Time loaded_a, loaded_b;
  ASSERT_TRUE(stores[2]->FirstLoaded("d", At(500), &loaded_a).ok());
  ASSERT_TRUE(stores[3]->FirstLoaded("d", At(900), &loaded_b).ok());
  EXPECT_TRUE(loaded_b.SameInstant(At(500)));
}

TEST_F(PostgresStoreTest, ALostConnectionIsMadeAgain) {
  PostgresStore store(1);
  ASSERT_TRUE(store.Open(db_->location()).ok());
  Subject subject;
  ASSERT_TRUE(store.RegisterSubject("web01", {}, At(1), &subject).ok());
  // The server ends every session of this database but ours (as a restart or a
  // failover would end the store's).
  PGconn* admin = PQconnectdb(db_->location().c_str());
  PGresult* res = PQexec(admin,
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(admin);

  // The call that meets the dead connection fails with a clear text; the next one works.
  util::Status s = store.FindSubject("web01", &subject);
  if (!s.ok()) {
    EXPECT_NE(s.message().find("database"), std::string::npos) << s.message();
    s = store.FindSubject("web01", &subject);
  }
  EXPECT_TRUE(s.ok()) << s.message();
  bool inserted = false;
  model::CheckResult result;
  result.subject_check = {subject.id, subject.id};
  result.id = model::NewTimeUuid();
  result.time = At(5);
  EXPECT_TRUE(store.AddResult(result, At(5), &inserted).ok());
  EXPECT_TRUE(inserted);
}

TEST_F(PostgresStoreTest, RefusesASchemaNewerThanItKnows) {
  {
    PostgresStore store;
    ASSERT_TRUE(store.Open(db_->location()).ok());
  }
  Exec("INSERT INTO taviro_migrations (version) VALUES (999)");
  PostgresStore store;
  util::Status s = store.Open(db_->location());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("newer"), std::string::npos) << s.message();
}

TEST(PostgresStoreOpenTest, UnreachableServerFailsWithoutTheSecret) {
  PostgresStore store;
  // Port 1 on loopback: nothing listens there.
  util::Status s = store.Open("postgresql://fleet:s3cret@127.0.0.1:1/taviro?connect_timeout=2");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("database"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find("s3cret"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace taviro::coordinator_server
