#include "checks/port_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fakes/test_http_server.h"

namespace taviro::checks {
namespace {

TEST(PortCheckTest, OpenPortIsOkAndSeesNoData) {
  int listening_port = 0;
  int fd = testing::BindLoopback(/*listen=*/true, &listening_port);
  ASSERT_GE(fd, 0);

  Outcome out = PortCheck({{"port", std::to_string(listening_port)}});
  EXPECT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.status, model::CheckStatus::kOk);
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char c;
  EXPECT_EQ(::recv(conn, &c, 1, 0), 0);  // closed at once, without data
  ::close(conn);
  ::close(fd);
}

TEST(PortCheckTest, ConnectionNotMadeIsAnError) {
  const std::string refused = std::to_string(testing::RefusingPort());
  struct Row {
    model::Parameters params;
    std::string error;
  };
  const Row rows[] = {
      {{{"port", refused}}, "dial tcp localhost:" + refused + ": connect "},
      {{}, "dial tcp localhost:: connect "},  // missing: port 0
      {{{"port", "no-such-service"}}, "lookup localhost port no-such-service"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Outcome out = PortCheck(row.params);
    ASSERT_FALSE(out.error.ok());
    EXPECT_NE(out.error.message().find(row.error), std::string::npos) << out.error.message();
  }
}

TEST(PortCheckTest, ServiceNameConnectsToItsPort) {
  if (::getservbyname("ssh", "tcp") == nullptr) GTEST_SKIP() << "no ssh in /etc/services";
  Outcome out = PortCheck({{"port", "ssh"}});
  if (!out.error.ok()) {
    EXPECT_NE(out.error.message().find(":22: "), std::string::npos) << out.error.message();
  }
}

}  // namespace
}  // namespace taviro::checks
