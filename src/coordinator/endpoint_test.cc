#include "coordinator/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace taviro::coordinator {
namespace {

TEST(EndpointTest, ParsesEveryForm) {
  struct Row {
    std::string address;
    std::string error;  // part of the error text; empty: valid
    bool tls;
    std::string authority, username, password;
  };
  const Row rows[] = {
      {"c1:13100", "", false, "c1:13100", "", ""},
      {"http://c1:13100", "", false, "c1:13100", "", ""},
      {"HTTPS://c1:13100/", "", true, "c1:13100", "", ""},
      {"https://[::1]:13100", "", true, "[::1]:13100", "", ""},
      {"https://agent:s3cr%40t@c1:13100", "", true, "c1:13100", "agent", "s3cr@t"},
      {"https://agent:p@ss@c1:13100", "", true, "c1:13100", "agent", "p@ss"},
      {"https://token@c1:13100", "", true, "c1:13100", "token", ""},
      {"http://agent:secret@c1:13100", "\"http://c1:13100\" carries credentials", false, "", "",
       ""},
      {"agent:secret@c1:13100", "\"c1:13100\" carries credentials", false, "", "", ""},
      {"ftp://c1:21", "unsupported scheme \"ftp\"", false, "", "", ""},
      {"https://c1:13100/api", "holds more than a host and port", false, "", "", ""},
      {"https://", "names no host", false, "", "", ""},
      {"https://agent:%zz@c1", "invalid escape in the credentials", false, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    Endpoint e;
    util::Status s = ParseEndpoint(row.address, &e);
    if (!row.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.message().find(row.error), std::string::npos) << s.message();
      EXPECT_EQ(s.message().find("secret"), std::string::npos) << s.message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(e.tls, row.tls);
    EXPECT_EQ(e.authority, row.authority);
    EXPECT_EQ(e.username, row.username);
    EXPECT_EQ(e.password, row.password);
  }
}

TEST(EndpointTest, PolicyFollowsTheFirstContact) {
  struct Row {
    std::string first;
    std::string listed;
    std::string url;  // empty: refused
    std::string username, password;
  };
  const Row rows[] = {
      // Plain first contact: addresses without a scheme are used exactly as written.
      {"c1:13100", "c2:1 x", "http://c2:1 x/p", "", ""},
      {"c1:13100", "https://c2:1", "https://c2:1/p", "", ""},
      {"c1:13100", "https://u:pw@c2:1", "https://c2:1/p", "u", "pw"},
      {"c1:13100", "u:pw@c2:1", "", "", ""},
      // After an https first contact: no plain HTTP; its credentials serve the list
      // unless an entry has its own.
      {"https://a:pa@c1:1", "c2:1", "", "", ""},
      {"https://a:pa@c1:1", "http://c2:1", "", "", ""},
      {"https://a:pa@c1:1", "https://c2:1", "https://c2:1/p", "a", "pa"},
      {"https://a:pa@c1:1", "https://b:pb@c2:1", "https://c2:1/p", "b", "pb"},
      {"https://c1:1", "https://c2:1", "https://c2:1/p", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first + " then " + row.listed);
    EndpointPolicy policy;
    ASSERT_TRUE(EndpointPolicy::FromFirstContact(row.first, &policy).ok());
    std::string url, username, password;
    util::Status s = policy.Resolve(row.listed, "/p", &url, &username, &password);
    if (row.url.empty()) {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message().find("pw"), std::string::npos) << s.message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(url, row.url);
    EXPECT_EQ(username, row.username);
    EXPECT_EQ(password, row.password);
  }
  EndpointPolicy policy;
  EXPECT_FALSE(EndpointPolicy::FromFirstContact("http://u:secret@c1:1", &policy).ok());
}

}  // namespace
}  // namespace taviro::coordinator
