/*
 * Tests token making, digest hex round trips, HTTP Basic parsing and AccessControl's checks
 * through tables of rows, each run under SCOPED_TRACE so that a failure names its input.
 */
#include "tools/coordinator/access.h"

#include <gtest/gtest.h>

#include <set>

namespace taviro::coordinator_server {
namespace {

// Prefixes the scheme and one space to base64 text that is given already encoded.
std::string Basic(const std::string& base64) { return "Basic " + base64; }

TEST(AccessTest, NewTokensAreLongRandomAndUrlSafe) {
  std::set<std::string> seen;
  // 100 tokens must all differ; a repeat would show the generator or the encoding losing bits.
  for (int i = 0; i < 100; ++i) {
    std::string token = NewToken();
    EXPECT_EQ(token.size(), 43u);  // 256 bits
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
              std::string::npos)
        << token;
    EXPECT_TRUE(seen.insert(token).second);
  }
  Digest digest;
  // Parsing the hex of a digest and printing it again must give the same 64 characters.
  ASSERT_TRUE(ParseHexDigest(HexDigest(Sha256("abc")), &digest));
  EXPECT_EQ(HexDigest(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AccessTest, ParsesBasicAuthorization) {
  struct Row {
    std::string value;
    bool ok;
    std::string user, password;
  };
  // Rows with ok false check only the return value, since user and password are not compared for
  // them.
  const Row rows[] = {
      {Basic("d2QxXDD7z0RahkK5"), true, "web01", "secret"},   // web01:secret
      {"basic  d2QxXDD7z0RahkK5 ", true, "web01", "secret"},  // scheme in any case
      {Basic("d2IgUUD4RGoyOoU="), true, "web01", "a:b:c"},    // colons in the password
      {Basic("OnNlY3JldA=="), true, "", "secret"},            // ":secret"
      {Basic("d2ViMDE="), false, "", ""},                     // no colon
      {Basic("d2QxXDD7z0RahkK5="), false, "", ""},            // bad length
      {Basic("d2Vi=DE6"), false, "", ""},                     // padding inside
      {Basic("d2ViMDE6c2Vjc*V0"), false, "", ""},             // not base64
      {"Bearer d2QxXDD7z0RahkK5", false, "", ""},
      {"Basic", false, "", ""},
      {"Basicd2QxXDD7z0RahkK5", false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    std::string user, password;
    ASSERT_EQ(ParseBasicAuthorization(row.value, &user, &password), row.ok);
    if (row.ok) {
      EXPECT_EQ(user, row.user);
      EXPECT_EQ(password, row.password);
    }
  }
}

TEST(AccessTest, ChecksTheSideUserAndTokenWithoutEchoingSecrets) {
  AccessConfig config;
  // The agent credential is bound to a subject and the viewer to none; Check looks only at the
  // user name and the token digest, not at the subject.
  config.agents.push_back({"web01", Sha256("agent-token"), std::string("web01")});
  config.viewers.push_back({"ops", Sha256("viewer-token"), std::nullopt});
  AccessControl access(config);
  EXPECT_TRUE(access.Required(AccessControl::Side::kAgent));
  EXPECT_TRUE(access.Required(AccessControl::Side::kViewer));

  // "web01:agent-token", "ops:viewer-token", "web01:viewer-token", "nobody:agent-token"
  const std::string web01 = Basic("d2ViMDE6YWdlbnQtdG9rZW4=");
  const std::string ops = Basic("b3BzOnZpZXdlci10b2tlbg==");
  const std::string web01_wrong = Basic("d2ViMDE6dmlld2VyLXRva2Vu");
  const std::string nobody = Basic("bm9ib2R5OmFnZW50LXRva2Vu");
  struct Row {
    AccessControl::Side side;
    std::optional<std::string> authorization;
    const char* user;  // nullptr: refused
    const char* why;
  };
  // Each configured user is tried on the other side, and a known user with another user's token,
  // to show that the two lists are kept apart and that a wrong token names only a configured user.
  const Row rows[] = {
      {AccessControl::Side::kAgent, web01, "web01", ""},
      {AccessControl::Side::kViewer, ops, "ops", ""},
      {AccessControl::Side::kViewer, web01, nullptr, "unknown viewer user"},
      {AccessControl::Side::kAgent, ops, nullptr, "unknown agent user"},
      {AccessControl::Side::kAgent, web01_wrong, nullptr, "wrong token for user \"web01\""},
      {AccessControl::Side::kAgent, nobody, nullptr, "unknown agent user"},
      {AccessControl::Side::kAgent, std::nullopt, nullptr, "no credential"},
      {AccessControl::Side::kAgent, "Basic !!", nullptr, "credential not in the HTTP Basic form"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.authorization.value_or("(none)"));
    std::string why;
    const Credential* who = access.Check(row.side, row.authorization, &why);
    if (row.user == nullptr) {
      ASSERT_EQ(who, nullptr);
      EXPECT_EQ(why, row.why);
    } else {
      // On an unexpected refusal the reason is printed with the failure.
      ASSERT_NE(who, nullptr) << why;
      EXPECT_EQ(who->user, row.user);
    }
    EXPECT_EQ(why.find("token-"), std::string::npos);
  }

  // Agent credentials alone close the status views too; no credential leaves all open.
  AccessConfig agents_only;
  // Copying only the agents leaves viewers empty, so a viewer requirement here can come only from
  // AnyConfigured.
  agents_only.agents = config.agents;
  EXPECT_TRUE(AccessControl(agents_only).Required(AccessControl::Side::kViewer));
  EXPECT_FALSE(AccessControl(AccessConfig()).Required(AccessControl::Side::kAgent));
  EXPECT_FALSE(AccessControl(AccessConfig()).Required(AccessControl::Side::kViewer));
}

}  // namespace
}  // namespace taviro::coordinator_server
