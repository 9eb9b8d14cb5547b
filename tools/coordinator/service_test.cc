/*
 * Tests CoordinatorService over a store in a temporary directory. The fixture's configuration
 * assigns three checks by role or by subject name. The tests cover registration and refresh
 * answers, If-Modified-Since handling in whole seconds, configuration reloads and their dating,
 * the refusal of bad names, roles and results, duplicate results, snapshot contents, paging with
 * problems first, liveness judged by arrival time, and the clean-text rule.
 */
#include "tools/coordinator/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "model/duration_text.h"
#include "model/json_codec.h"
#include "model/time_text.h"
#include "tools/coordinator/refresh_spread.h"

namespace taviro::coordinator_server {
namespace {

// Builds a Time from whole seconds plus nanoseconds; for example, At(kLoaded + 302, 900'000'000)
// lies 0.9 s into that second.
model::Time At(int64_t unix_seconds, int32_t nanos = 0) {
  return model::Time::FromUnixNanos(unix_seconds * model::kSecond + nanos);
}

// Returns the first header of that name, or an empty string when the reply has none.
std::string Header(const Reply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return "";
}

// A service over a fresh database, with a configuration "loaded" at t = 1000 s.
class ServiceTest : public ::testing::Test {
 protected:
  // Every time in the tests is an offset from this unix second, the load date of the fixture's
  // configuration.
  static constexpr int64_t kLoaded = 1'700'000'000;

  void SetUp() override {
    // Each test gets its own temporary directory, so its database starts empty.
    char pattern[] = "/tmp/coordinator_service_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(OpenStore(dir_ + "/c.db", &store_).ok());
    // Three checks assigned three ways: `cpu` by the role default, `db port` by the role db, and
    // `named` by the subject name web01.
    ASSERT_TRUE(ParseConfig(R"({"refresh": 45, "checks": [
        {"name": "cpu", "type": "CPU", "interval": 5,
         "parameters": {"warning": "90", "critical": "95"}, "roles": ["default"]},
        {"name": "db port", "type": "Port", "parameters": {"port": "5432"}, "roles": ["db"]},
        {"name": "named", "type": "Exec", "parameters": {"command": "/bin/true"},
         "subjects": ["web01"]}]})",
                            &config_)
                    .ok());
    config_.loaded = At(kLoaded);
    service_ = std::make_unique<CoordinatorService>(
        config_, std::vector<std::string>{"127.0.0.1:13100"}, store_.get());
  }
  void TearDown() override {
    // The service is destroyed before the store is closed, because the service holds the store's
    // raw pointer.
    service_.reset();
    store_->Close();
    std::filesystem::remove_all(dir_);
  }

  // Registers, or re-registers with new roles, by asking with roles and no date; it expects a full
  // 200 answer and returns the decoded configuration.
  model::AgentConfig FirstContact(const std::string& name, const std::string& roles, int64_t at) {
    Reply reply = service_->GetConfiguration(name, roles, std::nullopt, At(at));
    EXPECT_EQ(reply.status, 200) << reply.body;
    model::AgentConfig config;
    util::Status s = model::DecodeJson(reply.body, &config);
    EXPECT_TRUE(s.ok()) << s.message();
    return config;
  }

  std::string ResultJson(const model::Uuid& subject, const model::Uuid& check,
                         const std::string& id = "0187a0c4-6c1e-8f00-1234-56789abcdef0") {
    // A minimal valid result with Status 2, which the results test reads back as a warning.
    return "{\"SubjectID\":\"" + subject.String() + "\",\"CheckID\":\"" + check.String() +
           "\",\"ID\":\"" + id + "\",\"Time\":\"2023-11-14T22:13:20.5Z\",\"Status\":2}";
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  CoordinatorConfig config_;
  std::unique_ptr<CoordinatorService> service_;
};

TEST_F(ServiceTest, FirstContactRegistersAndAnswersTheSubjectsChecks) {
  // The roles contain a space after the comma; all three checks still come back, so `db` matches.
  Reply reply = service_->GetConfiguration("web01", "default, db", std::nullopt, At(kLoaded + 10));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  const std::string expires = Header(reply, "Expires");
  // Last-Modified is the registration time, because it is later than the configuration's load
  // date.
  EXPECT_EQ(Header(reply, "Last-Modified"), model::FormatHttpDate(At(kLoaded + 10)));
  model::AgentConfig config;
  ASSERT_TRUE(model::DecodeJson(reply.body, &config).ok());
  EXPECT_FALSE(config.id.IsNil());
  // Expires is the refresh period on, moved by the subject's own offset.
  EXPECT_EQ(expires, model::FormatHttpDate(SpreadExpiry(config.id, 45, At(kLoaded + 10))));
  EXPECT_EQ(config.name, "web01");
  EXPECT_EQ(config.coordinators, std::vector<std::string>{"127.0.0.1:13100"});
  ASSERT_EQ(config.checks.size(), 3u);
  EXPECT_EQ(config.checks[0].name, "cpu");
  EXPECT_EQ(config.checks[0].id, DeriveCheckId("cpu"));
  EXPECT_EQ(config.checks[1].name, "db port");
  EXPECT_EQ(config.checks[2].name, "named");
  EXPECT_TRUE(config.delivery.retry);  // granted by default

  // Same subject ID on every later contact; the refresh uses the stored roles.
  EXPECT_EQ(FirstContact("web01", "default,db", kLoaded + 20).id, config.id);
  Reply refresh = service_->GetConfiguration("web01", std::nullopt, std::nullopt, At(kLoaded + 30));
  ASSERT_EQ(refresh.status, 200);
  model::AgentConfig refreshed;
  ASSERT_TRUE(model::DecodeJson(refresh.body, &refreshed).ok());
  EXPECT_EQ(refreshed.id, config.id);
  EXPECT_EQ(refreshed.checks.size(), 3u);

  // An empty roles string registers a subject with no checks, since no role matches and `named` is
  // only for web01.
  EXPECT_EQ(FirstContact("other", "", kLoaded + 40).checks.size(), 0u);
}

TEST_F(ServiceTest, RetryGrantIsLeftOutWhenTheFileTurnsItOff) {
  // The service is rebuilt because the constructor takes the configuration by value, so changing
  // `config_` afterwards would not reach the old service.
  config_.grant_retry = false;
  service_ = std::make_unique<CoordinatorService>(
      config_, std::vector<std::string>{"127.0.0.1:13100"}, store_.get());
  Reply reply = service_->GetConfiguration("web01", "default", std::nullopt, At(kLoaded + 10));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // With the grant off, the JSON has no Delivery key at all, and the decoded configuration reads
  // `retry` as false.
  EXPECT_EQ(reply.body.find("Delivery"), std::string::npos) << reply.body;
  EXPECT_FALSE(FirstContact("web01", "default", kLoaded + 20).delivery.retry);
}

TEST_F(ServiceTest, RefreshAnswersNotModifiedOnlyWhenNothingChangedSince) {
  const model::Uuid id = FirstContact("web01", "default", kLoaded + 100).id;
  struct Row {
    const char* name;
    std::string since;
    int64_t now;
    int status;
  };
  // The subject was registered at kLoaded + 100, after the file was loaded, so only dates from
  // that second up to now give 304. A date of kLoaded + 300 lies after now (kLoaded + 200) and is
  // ignored, and the numeric-zone form does not parse as an HTTP date.
  const Row rows[] = {
      {"same second as the registration", model::FormatHttpDate(At(kLoaded + 100)), kLoaded + 200,
       304},
      {"later", model::FormatHttpDate(At(kLoaded + 150)), kLoaded + 200, 304},
      {"a second before", model::FormatHttpDate(At(kLoaded + 99)), kLoaded + 200, 200},
      {"before the file was loaded", model::FormatHttpDate(At(kLoaded - 5)), kLoaded + 200, 200},
      {"in the future", model::FormatHttpDate(At(kLoaded + 300)), kLoaded + 200, 200},
      {"not an HTTP date", "yesterday", kLoaded + 200, 200},
      {"numeric zone", "Tue, 14 Nov 2023 22:15:00 +0000", kLoaded + 200, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply reply = service_->GetConfiguration("web01", std::nullopt, row.since, At(row.now));
    EXPECT_EQ(reply.status, row.status);
    // Expires is present whether the answer is 200 or 304.
    EXPECT_EQ(Header(reply, "Expires"), model::FormatHttpDate(SpreadExpiry(id, 45, At(row.now))));
    if (row.status == 304) {
      EXPECT_TRUE(reply.body.empty());
    }
  }

  // New roles on a later first contact count as a change.
  FirstContact("web01", "db", kLoaded + 400);
  // The new roles moved the subject's change date to kLoaded + 400, after the date sent, so the
  // full configuration is answered.
  Reply after = service_->GetConfiguration(
      "web01", std::nullopt, model::FormatHttpDate(At(kLoaded + 300)), At(kLoaded + 500));
  EXPECT_EQ(after.status, 200);
}

TEST_F(ServiceTest, AReplacedConfigurationIsServedAndCountsAsAChange) {
  const model::Uuid id = FirstContact("web01", "default", kLoaded + 100).id;
  const std::string seen = model::FormatHttpDate(At(kLoaded + 100));
  // Before the reload, the registration date is the latest change, so the date seen gets 304.
  ASSERT_EQ(service_->GetConfiguration("web01", std::nullopt, seen, At(kLoaded + 200)).status, 304);

  // Loaded later: agents get the new checks, list and refresh period at their next refresh.
  CoordinatorConfig next;
  ASSERT_TRUE(ParseConfig(R"({"refresh": 20, "coordinators": ["10.0.0.1:13100"], "checks": [
      {"name": "memory", "type": "Memory", "roles": ["default"]}]})",
                          &next)
                  .ok());
  next.loaded = At(kLoaded + 300);
  // The reload is dated max(kLoaded + 300, kLoaded) + 1 = kLoaded + 301 s, later than the date the
  // agent holds.
  service_->ReplaceConfig(next, {"10.0.0.1:13100"});
  Reply reply = service_->GetConfiguration("web01", std::nullopt, seen, At(kLoaded + 310));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(Header(reply, "Last-Modified"), model::FormatHttpDate(At(kLoaded + 301)));
  // Expires now uses the new refresh period of 20 s.
  EXPECT_EQ(Header(reply, "Expires"),
            model::FormatHttpDate(SpreadExpiry(id, 20, At(kLoaded + 310))));
  model::AgentConfig config;
  ASSERT_TRUE(model::DecodeJson(reply.body, &config).ok());
  ASSERT_EQ(config.checks.size(), 1u);
  EXPECT_EQ(config.checks[0].name, "memory");
  EXPECT_EQ(config.coordinators, std::vector<std::string>{"10.0.0.1:13100"});
  // Results of checks that left the configuration are refused from now on.
  EXPECT_EQ(service_->PostResult(ResultJson(id, DeriveCheckId("cpu")), At(kLoaded + 311)).status,
            400);

  // Each check of a replaced configuration carries the reload date as its modification date.
  EXPECT_EQ(config.checks[0].modified, At(kLoaded + 301));

  // A reload within the second of the previous one, or of a subject's registration, still
  // moves Last-Modified past every date handed out so far.
  FirstContact("db01", "default", kLoaded + 302);
  const std::string seen_db01 = model::FormatHttpDate(At(kLoaded + 302));
  // Loaded 0.9 s into second kLoaded + 302, while the previous reload is dated kLoaded + 301, so
  // the new date is max(302, 301) + 1 = kLoaded + 303, after db01's registration at kLoaded + 302.
  next.loaded = At(kLoaded + 302, 900'000'000);
  service_->ReplaceConfig(next, {"10.0.0.1:13100"});
  reply = service_->GetConfiguration("db01", std::nullopt, seen_db01, At(kLoaded + 320));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Header(reply, "Last-Modified"), model::FormatHttpDate(At(kLoaded + 303)));
  // A date equal to the new Last-Modified second gets 304 again.
  EXPECT_EQ(service_
                ->GetConfiguration("db01", std::nullopt, model::FormatHttpDate(At(kLoaded + 303)),
                                   At(kLoaded + 320))
                .status,
            304);
}

TEST_F(ServiceTest, UnknownSubjectOnRefreshIsNotFound) {
  // A subject that was never registered gets 404 even when a date is sent, and the store stays
  // without subjects.
  Reply reply = service_->GetConfiguration("ghost", std::nullopt,
                                           model::FormatHttpDate(At(kLoaded)), At(kLoaded + 1));
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find("ghost"), std::string::npos);
  std::vector<Subject> subjects;
  ASSERT_TRUE(store_->ListSubjects(&subjects).ok());
  EXPECT_TRUE(subjects.empty());
}

TEST_F(ServiceTest, RefusesBadNamesAndRoles) {
  struct Row {
    std::string name;
    std::optional<std::string> roles;
  };
  // Each row breaks one rule: an empty name, a newline, invalid UTF-8, 256 bytes against the limit
  // of 255, a tab in the roles, and a single 300-byte role.
  const Row rows[] = {
      {"", "default"},        {"a\nb", "default"},
      {"bad\xff", "default"}, {std::string(256, 'n'), "default"},
      {"web01", "a\tb"},      {"web01", std::string(300, 'r')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 20));
    EXPECT_EQ(service_->GetConfiguration(row.name, row.roles, std::nullopt, At(kLoaded)).status,
              400);
  }
  std::vector<Subject> subjects;
  ASSERT_TRUE(store_->ListSubjects(&subjects).ok());
  EXPECT_TRUE(subjects.empty());
  // 255 bytes, exactly the limit, is accepted.
  EXPECT_EQ(service_->GetConfiguration(std::string(255, 'n'), "default", std::nullopt, At(kLoaded))
                .status,
            200);
}

TEST_F(ServiceTest, StoresGoodResultsAndRefusesBadOnesWithoutStoring) {
  model::Uuid subject = FirstContact("db01", "default", kLoaded + 1).id;
  model::Uuid cpu = DeriveCheckId("cpu");
  model::Uuid db_port = DeriveCheckId("db port");
  model::Uuid unknown;
  ASSERT_TRUE(model::ParseUuid("11111111-2222-4333-8444-555555555555", &unknown).ok());

  struct Row {
    const char* name;
    std::string body;
    const char* message_part;
  };
  // The rows follow the order of the checks in PostResult: decoding, the nil and zero fields, the
  // subject lookup, and then the configuration; each message part shows which check refused.
  const Row rows[] = {
      {"bad JSON", "{\"SubjectID\":", "invalid CheckResult"},
      {"not an object", "[1,2]", "invalid CheckResult"},
      {"null", "null", "SubjectID is missing"},
      {"bad subject UUID", "{\"SubjectID\":\"12345\"}", "uuid:"},
      {"bad result UUID", ResultJson(subject, cpu, "0187a0c4-6c1e-8f00-1234-56789abcdefX"),
       "invalid CheckResult"},
      {"bad time", "{\"SubjectID\":\"" + subject.String() + "\",\"Time\":\"yesterday\"}",
       "invalid CheckResult"},
      {"no check", "{\"SubjectID\":\"" + subject.String() + "\"}", "CheckID is missing"},
      {"nil result ID", ResultJson(subject, cpu, "00000000-0000-0000-0000-000000000000"),
       "ID is missing"},
      {"no time",
       "{\"SubjectID\":\"" + subject.String() + "\",\"CheckID\":\"" + cpu.String() +
           "\",\"ID\":\"0187a0c4-6c1e-8f00-1234-56789abcdef0\",\"Status\":1}",
       "Time is missing"},
      {"unknown subject", ResultJson(unknown, cpu), "unknown subject"},
      {"unknown check", ResultJson(subject, unknown), "unknown check"},
      {"check of another role", ResultJson(subject, db_port), "not assigned"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply reply = service_->PostResult(row.body, At(kLoaded + 2));
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find(row.message_part), std::string::npos) << reply.body;
    // The body is the error text plus a newline, as Refuse builds every refusal.
    EXPECT_EQ(reply.error + "\n", reply.body);
  }
  // The refused posts stored nothing for either the assigned check or the unassigned one.
  for (const model::Uuid& check : {cpu, db_port}) {
    std::optional<StoredResult> latest;
    ASSERT_TRUE(store_->LatestResult(subject, check, &latest).ok());
    EXPECT_FALSE(latest.has_value());
  }

  // The same result ID is posted three times: it is stored once (201), and the two 200 answers are
  // counted as duplicates.
  EXPECT_EQ(service_->PostResult(ResultJson(subject, cpu), At(kLoaded + 3)).status, 201);
  EXPECT_EQ(service_->PostResult(ResultJson(subject, cpu), At(kLoaded + 4)).status, 200);
  EXPECT_EQ(service_->PostResult(ResultJson(subject, cpu), At(kLoaded + 5)).status, 200);
  StatusSnapshot snapshot;
  ASSERT_TRUE(service_->Snapshot(At(kLoaded + 6), &snapshot).ok());
  EXPECT_EQ(snapshot.duplicate_results, 2u);  // refused ones only, not the 400s
  std::optional<StoredResult> latest;
  ASSERT_TRUE(store_->LatestResult(subject, cpu, &latest).ok());
  ASSERT_TRUE(latest.has_value());
  // Status 2 in the JSON is read back as a warning.
  EXPECT_EQ(latest->status, model::CheckStatus::kWarning);
}

TEST_F(ServiceTest, SnapshotShowsEachSubjectsChecksWithTheirResults) {
  model::Uuid subject = FirstContact("web01", "default", kLoaded + 1).id;
  ASSERT_EQ(service_->PostResult(ResultJson(subject, DeriveCheckId("cpu")), At(kLoaded + 2)).status,
            201);
  StatusSnapshot snapshot;
  // The result's time, 2023-11-14T22:13:20.5Z, is kLoaded + 0.5 s.
  ASSERT_TRUE(service_->Snapshot(At(kLoaded + 90), &snapshot).ok());
  ASSERT_EQ(snapshot.subjects.size(), 1u);
  const SubjectView& view = snapshot.subjects[0];
  ASSERT_EQ(view.checks.size(), 2u);  // cpu by role, named by subject name
  EXPECT_EQ(view.checks[0].check.name, "cpu");
  ASSERT_TRUE(view.checks[0].latest.has_value());
  EXPECT_EQ(view.checks[0].last_hour, 1);
  ASSERT_EQ(view.checks[0].strip.size(), 60u);
  // At now = kLoaded + 90, strip_start is 1,699,996,500. Both the result's time and its arrival at
  // kLoaded + 2 fall in the bucket starting at 1,699,999,980, which is index (1,699,999,980 −
  // 1,699,996,500) / 60 = 58.
  EXPECT_EQ(view.checks[0].strip[58].count, 1);  // the previous minute
  EXPECT_EQ(view.checks[1].check.name, "named");
  EXPECT_FALSE(view.checks[1].latest.has_value());
  EXPECT_EQ(snapshot.strip_start % 60, 0);
}

TEST_F(ServiceTest, PageSnapshotHoldsOnePageProblemsFirstAndSummarizesAll) {
  std::map<std::string, model::Uuid> ids;
  // Five subjects with the role default, each getting only `cpu`; only d gets a result, a warning.
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ids[name] = FirstContact(name, "default", kLoaded + 1).id;
  }
  ASSERT_EQ(
      service_->PostResult(ResultJson(ids["d"], DeriveCheckId("cpu")), At(kLoaded + 2)).status,
      201);
  struct Row {
    int asked;
    int page;
    std::vector<std::string> names;
  };
  // With pages of 2, d ranks first on its warning and the rest keep their name order; a requested
  // page of 0 becomes 1 and 99 becomes 3.
  const Row rows[] = {
      {0, 1, {"d", "a"}}, {1, 1, {"d", "a"}}, {2, 2, {"b", "c"}}, {3, 3, {"e"}}, {99, 3, {"e"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.asked);
    StatusSnapshot snapshot;
    ASSERT_TRUE(service_->PageSnapshot(At(kLoaded + 6), row.asked, 2, &snapshot).ok());
    ASSERT_TRUE(snapshot.paging.has_value());
    EXPECT_EQ(snapshot.paging->page, row.page);
    EXPECT_EQ(snapshot.paging->pages, 3);
    EXPECT_EQ(snapshot.paging->first, (row.page - 1) * 2);
    std::vector<std::string> names;
    for (const SubjectView& view : snapshot.subjects) {
      names.push_back(view.subject.name);
      // Strips are read for the page's checks even though the full listing was collected without
      // them.
      for (const CheckView& check : view.checks) EXPECT_EQ(check.strip.size(), 60u);
    }
    EXPECT_EQ(names, row.names);
    // The summary counts every subject, not only the page's.
    ASSERT_TRUE(snapshot.summary.has_value());
    EXPECT_EQ(snapshot.summary->subjects, 5);
    EXPECT_EQ(snapshot.summary->checks, 5);
    // Five cpu checks: d's warning in the second slot, and four without a result in the last.
    EXPECT_EQ(snapshot.summary->by_status, (std::array<int, 5>{0, 1, 0, 0, 4}));
  }
  StatusSnapshot first;
  ASSERT_TRUE(service_->PageSnapshot(At(kLoaded + 6), 1, 2, &first).ok());
  // last_hour is recomputed from the page's strip, so d's one result counts.
  EXPECT_EQ(first.subjects[0].checks[0].last_hour, 1);

  // No subject at all is one empty page.
  std::unique_ptr<Store> fresh;
  ASSERT_TRUE(OpenStore(dir_ + "/empty.db", &fresh).ok());
  // An empty store gives one empty page: page 5 is clamped to page 1 of 1.
  CoordinatorService none(config_, {}, fresh.get());
  StatusSnapshot nothing;
  ASSERT_TRUE(none.PageSnapshot(At(kLoaded + 6), 5, 2, &nothing).ok());
  EXPECT_EQ(nothing.paging->page, 1);
  EXPECT_EQ(nothing.paging->pages, 1);
  EXPECT_TRUE(nothing.subjects.empty());
  fresh->Close();
}

TEST_F(ServiceTest, HeartbeatsJudgeLivenessByWhenTheyArrived) {
  CoordinatorConfig config;
  // `beat` is an AgentDown check with a 10 s interval and a 5 s grace, assigned only to the role
  // beating; `quiet` gets only `cpu`.
  ASSERT_TRUE(ParseConfig(R"({"checks": [
      {"name": "cpu", "type": "CPU", "interval": 5, "roles": ["default"]},
      {"name": "beat", "type": "AgentDown", "interval": 10, "parameters": {"grace": "5"},
       "roles": ["beating"]}]})",
                          &config)
                  .ok());
  config.loaded = At(kLoaded);
  service_->ReplaceConfig(config, {"127.0.0.1:13100"});  // in force from kLoaded + 1
  const model::Uuid beating = FirstContact("beating", "beating", kLoaded + 10).id;
  FirstContact("quiet", "default", kLoaded + 10);

  auto liveness = [&](int64_t now) {
    StatusSnapshot snapshot;
    EXPECT_TRUE(service_->LatestSnapshot(At(now), &snapshot).ok());
    std::map<std::string, LivenessView> views;
    for (const SubjectView& view : snapshot.subjects) views[view.subject.name] = view.liveness;
    return views;
  };
  // Nothing posted yet: measured from registration.
  EXPECT_EQ(liveness(kLoaded + 35)["beating"].state, Liveness::kUp);
  // Registered at kLoaded + 10 and silent since, beating is still up 25 s later and down 26 s
  // later.
  EXPECT_EQ(liveness(kLoaded + 36)["beating"].state, Liveness::kDown);
  // quiet, which has no heartbeat check, goes stale rather than down.
  EXPECT_EQ(liveness(kLoaded + 36)["quiet"].state, Liveness::kStale);

  // A heartbeat whose own time is a day old (the agent's clock) counts from its arrival.
  std::string beat = "{\"SubjectID\":\"" + beating.String() + "\",\"CheckID\":\"" +
                     DeriveCheckId("beat").String() +
                     "\",\"ID\":\"0187a0c4-6c1e-8f00-1234-56789abcdef1\","
                     "\"Time\":\"2023-11-13T22:13:20Z\",\"Status\":0}";
  ASSERT_EQ(service_->PostResult(beat, At(kLoaded + 40)).status, 201);
  std::map<std::string, LivenessView> views = liveness(kLoaded + 50);
  EXPECT_EQ(views["beating"].state, Liveness::kUp);
  EXPECT_TRUE(views["beating"].heartbeat);
  // The age of 10 s is now minus the arrival time, kLoaded + 50 − (kLoaded + 40).
  EXPECT_EQ(views["beating"].age_seconds, 10);
  // Down 26 s after the arrival, the same limit as after registration: 40 + 26 = 66.
  EXPECT_EQ(liveness(kLoaded + 66)["beating"].state, Liveness::kDown);
}

TEST(IsCleanTextTest, AcceptsPrintableUtf8Only) {
  struct Row {
    std::string text;
    bool clean;
  };
  // Tab, DEL and the C1 control are refused as controls; the overlong forms, the surrogate, the
  // code point past the Unicode range, the cut-off sequence and the lone 0xFF byte are refused by
  // the decoder.
  const Row rows[] = {
      {"web01.example.com", true},
      {"Überhost ünd 東京 🙂", true},
      {"tab\there", false},
      {"del\x7f", false},
      {"\xc2\x85", false},          // C1 control
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe6\x9d", false},          // cut short
      {"\xff", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsCleanText(row.text), row.clean);
  }
}

}  // namespace
}  // namespace taviro::coordinator_server
