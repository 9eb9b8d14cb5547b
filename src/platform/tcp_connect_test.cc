/*
 * Tests TcpConnect against a loopback listener, a refusing port, and malformed or unresolvable
 * addresses, checking the error text each path produces.
 */
#include "platform/tcp_connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fakes/test_http_server.h"

namespace taviro::platform {
namespace {

TEST(TcpConnectTest, OpenPortConnectsAndSendsNothing) {
  int listening_port = 0;
  int fd = testing::BindLoopback(/*listen=*/true, &listening_port);
  ASSERT_GE(fd, 0);
  const std::string port = std::to_string(listening_port);

  util::Status s = TcpConnect("127.0.0.1:" + port);
  ASSERT_TRUE(s.ok()) << s.message();
  // The connection was closed without data: the peer reads end of stream at once.
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char c;
  // recv returning 0 means end of stream: nothing was sent before the close.
  EXPECT_EQ(::recv(conn, &c, 1, 0), 0);
  ::close(conn);
  ::close(fd);
}

TEST(TcpConnectTest, Failures) {
  const std::string refused = std::to_string(testing::RefusingPort());
  struct Row {
    std::string address;
    std::string part;  // of the error text
  };
  // Each row ends at a different exit: connect refused, port 0 from an empty port, a failed
  // service lookup, the range check, a missing colon, and a colon left in the host.
  const Row rows[] = {
      {"127.0.0.1:" + refused, "dial tcp 127.0.0.1:" + refused + ": connect 127.0.0.1:" + refused},
      {"localhost:", ":0: Connection refused"},
      {"localhost:no-such-service-here", "dial tcp localhost:no-such-service-here: lookup"},
      {"localhost:70000", "invalid port"},
      {"localhost", "missing port"},
      {"localhost:1:2", "too many colons"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    // A 5 s budget bounds each case in case an address does not answer.
    util::Status s = TcpConnect(row.address, std::chrono::seconds(5));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(row.part), std::string::npos) << s.message();
  }
}

TEST(TcpConnectTest, ServiceNameResolvesThroughServicesDatabase) {
  if (::getservbyname("ssh", "tcp") == nullptr) GTEST_SKIP() << "no ssh in /etc/services";
  util::Status s = TcpConnect("127.0.0.1:ssh", std::chrono::seconds(5));
  // Whether something listens on 22 here is not ours to know; the port is.
  if (!s.ok()) {
    EXPECT_NE(s.message().find("127.0.0.1:22:"), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace taviro::platform
