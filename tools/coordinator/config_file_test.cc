/*
 * Checks the configuration reader through its public results: parsed defaults and explicit values,
 * the place each refusal names, stable and distinct derived IDs, and assignment by role or
 * subject. It also checks SplitRoles, loading the shipped demo file, and credential entries that
 * read back unchanged. Most tests are tables of rows checked in a loop, with SCOPED_TRACE naming
 * the failing row.
 */
#include "tools/coordinator/config_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "model/check_kind_table.h"

namespace taviro::coordinator_server {
namespace {

TEST(ConfigFileTest, ParsesChecksWithDefaultsAndExplicitIds) {
  CoordinatorConfig config;
  // Both ID sources are covered. "disk" has no "id", so its ID must equal DeriveCheckId("disk").
  // "ssh" gives its ID in upper case and its type as a number.
  util::Status s = ParseConfig(R"({
    "_comment": "ignored",
    "refresh": 30,
    "coordinators": ["a:1", "b:2"],
    "checks": [
      {"name": "disk", "type": "disk", "parameters": {"filesystem": "/", "warning": "90"},
       "roles": ["default"], "tags": ["t"]},
      {"id": "9C0E6F3A-1B2D-4E5F-8A7B-6C5D4E3F2A1B", "name": "ssh", "type": 3, "interval": 7,
       "subjects": ["web01"]}
    ]})",
                               &config);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(config.refresh_seconds, 30);
  EXPECT_EQ(config.coordinators, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(config.grant_retry);  // by default
  ASSERT_EQ(config.checks.size(), 2u);
  const model::Check& disk = config.checks[0].check;
  EXPECT_EQ(disk.id, DeriveCheckId("disk"));
  EXPECT_EQ(disk.type, model::CheckType::kDisk);
  EXPECT_EQ(disk.interval, 60);
  EXPECT_EQ(disk.parameters, (model::Parameters{{"filesystem", "/"}, {"warning", "90"}}));
  EXPECT_EQ(disk.roles, std::vector<std::string>{"default"});
  EXPECT_EQ(disk.tags, std::vector<std::string>{"t"});
  const CheckDefinition& ssh = config.checks[1];
  // String() prints the ID in lower case, whatever case the file used.
  EXPECT_EQ(ssh.check.id.String(), "9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b");
  EXPECT_EQ(ssh.check.type, model::CheckType::kPort);
  EXPECT_EQ(ssh.check.interval, 7);
  EXPECT_EQ(ssh.subjects, std::vector<std::string>{"web01"});
  EXPECT_EQ(config.FindCheck(ssh.check.id), &config.checks[1]);
  // An ID that no check has gives nullptr.
  EXPECT_EQ(config.FindCheck(model::Uuid{}), nullptr);

  // Parsing again into the same config replaces it whole, so grant_retry now takes the file's
  // false.
  ASSERT_TRUE(ParseConfig(R"({"grant_retry": false})", &config).ok());
  EXPECT_FALSE(config.grant_retry);
}

TEST(ConfigFileTest, RefusesBadFilesWithTheirPlace) {
  struct Row {
    std::string text;
    std::string message_part;
  };
  // Each row pairs a faulty text with a fragment that its message must contain. That fragment is
  // usually the place, so the rows also pin down how places are spelt: "file.coordinators",
  // "checks[0].roles[1]", "access.agents[0].sha256".
  const Row rows[] = {
      {"{", "not valid JSON"},
      {"[]", "one JSON object"},
      {R"({"refesh": 5})", "file: unknown member \"refesh\""},
      {R"({"refresh": 0})", "refresh: must lie between"},
      {R"({"refresh": "60"})", "refresh: must be a whole number"},
      {R"({"coordinators": "a:1"})", "file.coordinators: must be a list"},
      {R"({"grant_retry": "no"})", "grant_retry: must be true or false"},
      {R"({"grant_retry": 0})", "grant_retry: must be true or false"},
      {R"({"coordinators": [""]})", "file.coordinators[0]: must not be empty"},
      {R"({"checks": {}})", "checks: must be a list"},
      {R"({"checks": [5]})", "checks[0]: must be an object"},
      {R"({"checks": [{"type": "Exec"}]})", "checks[0]: \"name\" is missing"},
      {R"({"checks": [{"name": "a"}]})", "checks[0]: \"type\" is missing"},
      {R"({"checks": [{"name": "a", "type": "Ping"}]})", "checks[0].type: must be one of"},
      {fmt::format(R"({{"checks": [{{"name": "a", "type": {}}}]}})",
                   static_cast<int>(model::kUnknownCheckType)),
       fmt::format("checks[0].type: must lie between 1 and {}",
                   static_cast<int>(model::kLastCheckType))},
      {R"({"checks": [{"name": "a", "type": 1, "interval": 0}]})", "checks[0].interval"},
      {R"({"checks": [{"name": "a", "type": 1, "interval": 1.5}]})", "checks[0].interval"},
      {R"({"checks": [{"name": "a", "type": 1, "interval": 2147483648}]})", "checks[0].interval"},
      {R"({"checks": [{"name": "a", "type": 3, "parameters": {"port": 22}}]})",
       "checks[0].parameters.port: must be a text"},
      {R"({"checks": [{"name": "a", "type": 1, "roles": ["x", 1]}]})", "checks[0].roles[1]"},
      {R"({"checks": [{"name": "a", "type": 1, "id": "nope"}]})", "checks[0].id: uuid:"},
      {R"({"checks": [{"name": "a", "type": 1, "id": "00000000-0000-0000-0000-000000000000"}]})",
       "nil UUID"},
      {R"({"checks": [{"name": "a", "type": 1, "color": "red"}]})",
       "checks[0]: unknown member \"color\""},
      {R"({"checks": [{"name": "a", "type": 1}, {"name": "a", "type": 2}]})",
       "repeats the one of checks[0]"},
      {R"({"access": {"agents": [{"user": "w", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "fleet": true}]}})",
       "access.agents[0].sha256: must be the 64 hex digits"},
      {R"({"access": {"agents": [{"user": "w", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]}})",
       R"(access.agents[0]: give either "subject" or "fleet": true)"},
      {R"({"access": {"agents": [{"user": "w", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "subject": "w", "fleet": true}]}})",
       R"(give either "subject" or "fleet")"},
      {R"({"access": {"agents": [{"user": "w", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "fleet": true}],
                     "viewers": [{"user": "w", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]}})",
       R"(access.viewers[0].user: "w" is listed twice)"},
      {R"({"access": {"viewers": [{"user": "a:b", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]}})",
       "must not contain ':'"},
      {R"({"access": {"viewers": [{"user": "v", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "subject": "x"}]}})",
       "access.viewers[0]: unknown member \"subject\""},
      {R"({"access": {"admins": []}})", "access: unknown member \"admins\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    CoordinatorConfig config;
    // A value different from the default. If a failed parse had written to `*out`, refresh_seconds
    // would no longer be 99.
    config.refresh_seconds = 99;
    util::Status s = ParseConfig(row.text, &config);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(row.message_part), std::string::npos) << s.message();
    EXPECT_EQ(config.refresh_seconds, 99);  // untouched on failure
  }
}

// Names that differ only in a trailing blank, in case, or late in a longer text must still give
// distinct IDs. The shifts read the version nibble of byte 6 and the top two variant bits of byte
// 8.
TEST(ConfigFileTest, DerivedIdsAreStableDistinctVersion8) {
  EXPECT_EQ(DeriveCheckId("cpu"), DeriveCheckId("cpu"));
  std::set<model::Uuid> seen;
  for (const char* name : {"cpu", "cpu ", "Cpu", "coordinator page", "coordinator port", ""}) {
    SCOPED_TRACE(name);
    model::Uuid id = DeriveCheckId(name);
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_EQ(id.bytes[6] >> 4, 8);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
  }
  // Stored results refer to these IDs, so the derivation must never change.
  EXPECT_EQ(DeriveCheckId("cpu").String(), "e6e2e199-29bd-8502-b42e-e8e088c5b7b7");
}

// "both" matches db01 by name and by role yet appears once. "nobody" has neither roles nor
// subjects and never applies. A subject with no matching name or role gets nothing.
TEST(ConfigFileTest, AssignsByRoleOrSubjectInFileOrderOnce) {
  CoordinatorConfig config;
  ASSERT_TRUE(ParseConfig(R"({"checks": [
      {"name": "web only", "type": 1, "roles": ["web"]},
      {"name": "named", "type": 1, "subjects": ["db01"]},
      {"name": "both", "type": 1, "roles": ["db"], "subjects": ["db01"]},
      {"name": "nobody", "type": 1}]})",
                          &config)
                  .ok());
  auto names = [&](const std::string& subject, std::vector<std::string> roles) {
    std::vector<std::string> out;
    for (const model::Check& check : config.ChecksFor(subject, roles)) out.push_back(check.name);
    return out;
  };
  EXPECT_EQ(names("db01", {"db", "web"}), (std::vector<std::string>{"web only", "named", "both"}));
  EXPECT_EQ(names("web02", {"web"}), std::vector<std::string>{"web only"});
  EXPECT_EQ(names("other", {}), std::vector<std::string>{});
}

TEST(ConfigFileTest, SplitsRolesText) {
  struct Row {
    const char* text;
    std::vector<std::string> roles;
  };
  // "a b,c" shows that blanks inside a role are kept and only those at its ends are trimmed; " , "
  // yields no roles at all.
  const Row rows[] = {
      {"", {}},    {"default", {"default"}}, {"web, db ,,web", {"web", "db"}},
      {" , ", {}}, {"a b,c", {"a b", "c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(SplitRoles(row.text), row.roles);
  }
}

// Reads the example file from the source tree. It must use every kind of check in the model's
// table, give each check the role "default", and stamp each check with the load time.
TEST(ConfigFileTest, LoadsTheShippedDemoWithEveryKind) {
  CoordinatorConfig config;
  util::Status s = LoadConfig(std::string(TAVIRO_SOURCE_DIR) + "/examples/demo.json", &config);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(config.loaded.IsZero());
  std::set<model::CheckType> kinds;
  for (const CheckDefinition& definition : config.checks) {
    kinds.insert(definition.check.type);
    EXPECT_EQ(definition.check.modified, config.loaded);
    EXPECT_EQ(definition.check.roles, std::vector<std::string>{"default"});
  }
  std::set<model::CheckType> every_kind;
  for (const model::CheckKindInfo& kind : model::kCheckKinds) every_kind.insert(kind.type);
  EXPECT_EQ(kinds, every_kind);
}

TEST(ConfigFileTest, LoadNamesTheFileOnFailure) {
  CoordinatorConfig config;
  // The path cannot be opened, and the message must name it.
  util::Status s = LoadConfig("/nonexistent/coordinator.json", &config);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("/nonexistent/coordinator.json"), std::string::npos);
}

// Upper-case hex is accepted and printed back in lower case by HexDigest. The loop then embeds
// each agent's FormatCredentialEntry output in a new file and parses it. User, subject and digest
// must survive the round trip, both for a credential with a subject and for a fleet one.
TEST(ConfigFileTest, ReadsCredentialsAndWritesTheirEntries) {
  CoordinatorConfig config;
  util::Status s = ParseConfig(R"({"access": {
      "agents": [{"user": "web01", "sha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "subject": "web01"},
                 {"user": "fleet", "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "fleet": true}],
      "viewers": [{"user": "ops", "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}]}})",
                               &config);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(config.access.agents.size(), 2u);
  ASSERT_EQ(config.access.viewers.size(), 1u);
  EXPECT_EQ(config.access.agents[0].subject, "web01");
  EXPECT_EQ(config.access.agents[1].subject, std::nullopt);
  EXPECT_EQ(HexDigest(config.access.agents[0].token_sha256),
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");

  // What --new-token prints reads back as the same credential.
  for (const Credential& credential : config.access.agents) {
    CoordinatorConfig again;
    std::string text =
        R"({"access": {"agents": [)" + FormatCredentialEntry(credential, true) + "]}}";
    ASSERT_TRUE(ParseConfig(text, &again).ok()) << text;
    EXPECT_EQ(again.access.agents[0].user, credential.user);
    EXPECT_EQ(again.access.agents[0].subject, credential.subject);
    EXPECT_EQ(again.access.agents[0].token_sha256, credential.token_sha256);
  }
}

}  // namespace
}  // namespace taviro::coordinator_server
