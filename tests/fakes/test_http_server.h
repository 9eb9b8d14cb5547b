/*
 * An acceptor thread takes connections on a loopback port chosen by the kernel and starts one
 * thread per connection. Each such thread parses requests, asks the handler for a reply, records
 * the request under mu_, and writes the answer. The destructor sets stopping_ and shuts down every
 * open socket and the listener, which wakes blocked accept and recv calls and hanging replies,
 * then joins every thread. The free helpers below give polling waits, loopback sockets, a refusing
 * port, and a gzip encoder that uses a stored block.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: keep-alive connections, one
// thread per connection, a handler that scripts each answer, and a record of every
// request. Header-only so any test binary can use it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace taviro::testing {

// One parsed request as the server saw it; Requests() hands out copies of these.
struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // First value of the header, names compared without regard to case; "" if absent.
  std::string Header(std::string_view name) const {
    // Scans in arrival order, so with duplicate headers the earliest value wins.
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            // Casts to unsigned char because tolower is undefined for negative char values.
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    // An absent header and one with an empty value both give "", which is why HasHeader exists.
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.first.size() == name.size() &&
          std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
    return false;
  }
};

struct ServerReply {
  // Any code may be sent; 204 and 304 get no automatic Content-Length.
  int status = 200;
  // When empty, the status line ends right after the code.
  std::string reason = "OK";
  // Sent as given. A header spelled exactly "Content-Length" stops the server from adding its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t filler_bytes = 0;  // sent after `body`: this many 'x' (for huge bodies)
  bool hang = false;        // never answer (until the server stops)
};

class TestHttpServer {
 public:
  using Handler = std::function<ServerReply(const RecordedRequest&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back the one it chose.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ and the listener are ready.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      // Done under mu_ so that AcceptLoop, which checks stopping_ under the same lock, cannot add
      // a connection this pass would miss.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes Serve threads held by a `hang` reply.
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined before the swap below, so no connection thread can be added afterwards.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Joined outside the lock, because each Serve thread ends in Close, which takes mu_.
      threads.swap(connection_threads_);
    }
    for (auto& t : threads) t.join();
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(std::string_view path) const {
    return "http://" + HostPort() + std::string(path);
  }

  // Returns a copy, so the caller reads it without holding the lock.
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Counts every connection ever accepted, including closed ones, unlike open_connections.
  int connections() const { return connections_.load(); }
  // Connections accepted and not yet closed by the peer.
  size_t open_connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_fds_.size();
  }

  // Waits until at least `n` requests arrived or `limit` passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    // Serve notifies cv_ after recording each request; the result is whether `n` was reached.
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    while (true) {
      // Fails once the destructor shuts the listener down, and any error but EINTR ends the loop.
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_fds_.push_back(fd);
      connection_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Serves requests on one connection until the peer closes it or the server stops.
  void Serve(int fd) {
    // Holds bytes read past the current request, so the next request on a keep-alive connection
    // starts from them.
    std::string buffer;
    char chunk[16384];
    while (true) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(fd);
        buffer.append(chunk, static_cast<size_t>(n));
      }
      RecordedRequest req;
      std::string head = buffer.substr(0, head_end);
      // Drops the head together with its terminating four bytes.
      buffer.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' ');
      size_t sp2 = first.find(' ', sp1 + 1);
      req.method = first.substr(0, sp1);
      // For "GET /a?b HTTP/1.1": sp1 = 3 and sp2 = 8, so the target is substr(4, 4) = "/a?b".
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      size_t content_length = 0;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Trims leading spaces only; trailing ones stay in the value.
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      std::string cl = req.Header("Content-Length");
      // The body is framed only by Content-Length; without that header it is empty.
      if (!cl.empty()) content_length = std::stoul(cl);
      while (buffer.size() < content_length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(fd);
        buffer.append(chunk, static_cast<size_t>(n));
      }
      req.body = buffer.substr(0, content_length);
      // Anything past the body stays in `buffer` for the next request.
      buffer.erase(0, content_length);

      // The handler runs before the request is recorded, so a waiter sees a request only once its
      // reply has been chosen.
      ServerReply reply = handler_(req);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      // The request stays recorded but gets no answer; the thread sleeps until the destructor sets
      // stopping_.
      if (reply.hang) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopping_; });
        lock.unlock();
        return Close(fd);
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status);
      if (!reply.reason.empty()) out += " " + reply.reason;
      out += "\r\n";
      bool has_length = false;
      for (const auto& [n, v] : reply.headers) {
        out += n + ": " + v + "\r\n";
        if (n == "Content-Length") has_length = true;
      }
      // The length counts body plus filler even for HEAD, where the body itself is not sent.
      if (!has_length && reply.status != 304 && reply.status != 204) {
        out += "Content-Length: " + std::to_string(reply.body.size() + reply.filler_bytes) + "\r\n";
      }
      out += "\r\n";
      if (req.method != "HEAD") out += reply.body;
      if (!SendAll(fd, out)) return Close(fd);
      // Filler goes out in pieces of at most 64 KiB: 150000 bytes are sent as 65536, 65536 and
      // 18928.
      std::string filler(std::min<size_t>(reply.filler_bytes, 1 << 16), 'x');
      for (size_t left = reply.filler_bytes; left > 0;) {
        size_t n = std::min(left, filler.size());
        if (!SendAll(fd, std::string_view(filler.data(), n))) return Close(fd);
        left -= n;
      }
    }
  }

  // Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer into an
  // error instead of SIGPIPE.
  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Close(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    // The descriptor is removed from open_fds_ and closed under mu_, so the destructor never shuts
    // down a number that was already closed.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Atomic because connections() reads it without mu_.
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                        // guarded by mu_
  std::vector<int> open_fds_;                    // guarded by mu_
  std::vector<std::thread> connection_threads_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;        // guarded by mu_
};

// Polls `done` every 10 ms until it holds or `limit` passed; returns its last value.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checks once more at the deadline, so a condition that became true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A socket bound to a free port of 127.0.0.1, listening when `listen` is set; -1 when
// it cannot be made. `*port` is its port.
inline int BindLoopback(bool listen, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed port makes the kernel pick a free one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen && ::listen(fd, 4) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port on 127.0.0.1 that refuses connections: bound once, then released.
inline int RefusingPort() {
  int port = 0;
  int fd = BindLoopback(/*listen=*/false, &port);
  // Closing releases the bound port; nothing listens on it afterwards.
  if (fd >= 0) ::close(fd);
  return port;
}

// `data` in gzip form with one stored (uncompressed) deflate block; data < 64 KiB.
inline std::string GzipStored(std::string_view data) {
  // Computes the CRC-32 that the gzip trailer carries, one bit at a time.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is XORed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // A stored block gives its length and the length's complement, each as two little-endian bytes;
  // the 16-bit cast is why the data must stay under 64 KiB.
  uint16_t len = static_cast<uint16_t>(data.size());
  uint16_t nlen = static_cast<uint16_t>(~len);
  out.push_back('\x01');  // final block, stored
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(nlen & 0xFF));
  out.push_back(static_cast<char>(nlen >> 8));
  out.append(data);
  // Trailer: the CRC and then the input size, each as four little-endian bytes; a size of 5 gives
  // 05 00 00 00.
  for (uint32_t v : {crc, static_cast<uint32_t>(data.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

}  // namespace taviro::testing
