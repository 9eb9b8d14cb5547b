/*
 * Checks that a TCP address accepts connections. TcpConnect parses "host:port" and resolves it
 * with getaddrinfo. It then passes each IPv4 or IPv6 result in turn to ConnectOne, which opens a
 * non-blocking socket, waits for the connect with poll and closes the socket again. A single
 * deadline, set at the start, is split among the addresses still untried. Failures come back as
 * "dial tcp <address>: <reason>".
 */
#include "platform/tcp_connect.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/errno_text.h"

namespace taviro::platform {
namespace {

using Clock = std::chrono::steady_clock;

util::Status DialError(std::string_view address, std::string_view reason) {
  return util::Status::Error(fmt::format("dial tcp {}: {}", address, reason));
}

std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// One non-blocking connect, waited for with poll up to `deadline`. Returns an empty
// text on success, else the reason.
std::string ConnectOne(const addrinfo* ai, Clock::time_point deadline) {
  // The socket is non-blocking, so connect returns at once with EINPROGRESS and poll, not the
  // kernel's own connect timeout, bounds the wait.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return fmt::format("socket: {}", util::ErrnoText(errno));
  std::string reason;
  const std::string target = AddressText(ai->ai_addr);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // A connect interrupted by EINTR goes on in the background, so it is waited for the same way
    // as EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      reason = fmt::format("connect {}: {}", target, util::ErrnoText(errno));
    } else {
      while (true) {
        // The time left is recomputed on every pass, so retries after EINTR or after a zero return
        // from poll never run past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          reason = fmt::format("connect {}: i/o timeout", target);
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          reason = fmt::format("connect {}: poll: {}", target, util::ErrnoText(errno));
          break;
        }
        if (n == 0) continue;  // the deadline check above ends it
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only shows that the connect has ended; SO_ERROR holds its outcome, which is
        // 0 on success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) reason = fmt::format("connect {}: {}", target, util::ErrnoText(err));
        break;
      }
    }
  }
  ::close(fd);
  return reason;
}

}  // namespace

util::Status TcpConnect(std::string_view address, std::chrono::milliseconds timeout) {
  // The deadline is taken before the lookup, so time spent resolving comes out of the addresses'
  // shares.
  const Clock::time_point deadline = Clock::now() + timeout;

  // Split "host:port" at the last colon; a bracketed host may hold colons.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return DialError(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  // An empty port is port 0, which is refused.
  const std::string_view port_text = address.substr(colon + 1);
  const std::string port(port_text.empty() ? std::string_view("0") : port_text);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return DialError(address, "missing ']' in address");
    // "[::1]" becomes "::1". An unbracketed host that contains a colon is rejected below.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return DialError(address, "too many colons in address");
  }
  // Only all-digit ports are range-checked here: "70000" fails, while "ssh" goes on to the
  // services lookup. The length test keeps stoul away from digit strings too long for it.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return DialError(address, "invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string host_text(host);
  int rc =
      ::getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno, not in the return code.
    return DialError(address,
                     fmt::format("lookup {} port {}: {}", host_text, port,
                                 rc == EAI_SYSTEM ? util::ErrnoText(errno) : gai_strerror(rc)));
  }

  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Other families are skipped. If none are left, the error stays "no suitable address found".
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) addrs.push_back(ai);
  }
  std::string first_error = "no suitable address found";
  bool connected = false;
  for (size_t i = 0; i < addrs.size() && !connected; ++i) {
    // Each address gets its share of the time left, at least 2 s while that much is
    // left, so one that never answers does not starve the rest.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // With 30 s left and 3 addresses, each gets 10 s. With 3 s left and 3 addresses, the 1 s share
    // is raised to 2 s; the next address then gets the remaining 1 s, because that is under 2 s.
    auto share = left / static_cast<int>(addrs.size() - i);
    const auto minimum = std::chrono::seconds(2);
    if (share < minimum) share = left < minimum ? left : Clock::duration(minimum);
    std::string reason = ConnectOne(addrs[i], Clock::now() + share);
    if (reason.empty()) {
      connected = true;
    } else if (i == 0) {
      first_error = std::move(reason);
    }
  }
  ::freeaddrinfo(list);
  if (connected) return util::Status::OK();
  return DialError(address, first_error);
}

}  // namespace taviro::platform
