/*
 * Adapts one socket and its Channel to the HTTP library's Stream interface. Reads go through a 16
 * KiB buffer that is counted against the request's byte budget and bounded by the deadline set in
 * BeginRequest. Writes start the answer deadline on their first byte. Each blocking step loops:
 * the channel returns an IoStep with either bytes or poll events to wait for, and Wait polls until
 * those events, the deadline or a stop. fault_ records why reading ended and makes later reads
 * fail at once.
 */
#include "tools/coordinator/connection.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace taviro::coordinator_server {

Connection::Connection(int fd, std::unique_ptr<Channel> channel, std::string remote_ip,
                       int remote_port, int stop_fd, const ConnectionLimits& limits)
    : fd_(fd),
      channel_(std::move(channel)),
      remote_ip_(std::move(remote_ip)),
      remote_port_(remote_port),
      stop_fd_(stop_fd),
      limits_(limits) {
  // Starts the first request's clock and budget, so reading can begin without a separate
  // BeginRequest call.
  BeginRequest();
}

Connection::~Connection() {
  channel_->Close();
  ::close(fd_);
}

bool Connection::Open(std::string* why) {
  // One deadline covers every retry of the opening exchange.
  Clock::time_point deadline = Clock::now() + limits_.request_time;
  for (;;) {
    IoStep step = channel_->Open();
    if (step.bytes > 0) return true;
    if (step.wait == 0) {
      fault_ = Fault::kFailed;
      *why = channel_->LastError();
      // A step with neither bytes nor a wait and no channel error is taken as the peer closing.
      if (why->empty()) *why = "the peer closed the connection";
      return false;
    }
    fault_ = Wait(step.wait, deadline, true);
    if (fault_ != Fault::kNone) {
      *why = fault_ == Fault::kStopped ? "the server is stopping" : "too slow";
      return false;
    }
  }
}

bool Connection::AwaitRequest() {
  // Bytes already buffered, here or in the channel, mean a request has begun, so there is no need
  // to wait.
  if (buffer_begin_ < buffer_end_ || channel_->HasBuffered()) return true;
  return Wait(POLLIN, Clock::now() + limits_.idle_time, true) == Fault::kNone;
}

void Connection::BeginRequest() {
  request_bytes_ = 0;
  request_deadline_ = Clock::now() + limits_.request_time;
  answered_ = false;
}

Connection::Fault Connection::Wait(short events, Clock::time_point deadline, bool stoppable) const {
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return Fault::kDeadline;
    // Rounded up so that 0.4 ms left polls for 1 ms rather than 0; the 60 s cap only makes the
    // loop check the deadline again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    int n =
        ::poll(fds, stoppable ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fault::kFailed;
    }
    // The stop is tested before socket events, so it wins when both are ready.
    if (stoppable && (fds[1].revents & POLLIN) != 0) return Fault::kStopped;
    // An error or hang-up is reported by the next step on the channel.
    if (fds[0].revents != 0) return Fault::kNone;
  }
}

void Connection::Linger() {
  constexpr auto kLingerTime = std::chrono::seconds(1);
  constexpr size_t kLingerBytes = 4 << 20;
  channel_->Close();
  ::shutdown(fd_, SHUT_WR);
  Clock::time_point deadline = Clock::now() + kLingerTime;
  char scratch[16 * 1024];
  // Draining ends at end of stream, a hard receive error, 4 MiB dropped, the one-second deadline
  // or a stop.
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
    // EAGAIN, EWOULDBLOCK and EINTR mean nothing arrived yet, and lead to a wait.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (n > 0) {
      dropped += static_cast<size_t>(n);
    } else if (Wait(POLLIN, deadline, true) != Fault::kNone) {
      return;
    }
  }
}

bool Connection::is_readable() const {
  if (buffer_begin_ < buffer_end_ || channel_->HasBuffered()) return true;
  // With the buffers empty, a recorded fault means no more bytes will be read.
  if (fault_ != Fault::kNone) return false;
  pollfd fd = {fd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

bool Connection::is_writable() const {
  if (write_failed_) return false;
  pollfd fd = {fd_, POLLOUT, 0};
  return ::poll(&fd, 1, 0) > 0;
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (buffer_begin_ == buffer_end_) {
    if (fault_ != Fault::kNone) return -1;
    // The buffer is refilled from its start.
    buffer_begin_ = buffer_end_ = 0;
    for (;;) {
      IoStep step = channel_->Read(buffer_, sizeof(buffer_));
      if (step.wait == 0) {
        if (step.bytes < 0) fault_ = Fault::kFailed;
        // End of stream returns 0 without recording a fault; an error returns its negative value
        // and sets kFailed.
        if (step.bytes <= 0) return step.bytes;
        buffer_end_ = static_cast<size_t>(step.bytes);
        break;
      }
      fault_ = Wait(step.wait, request_deadline_, true);
      if (fault_ != Fault::kNone) return -1;
    }
    // The budget counts bytes as they come off the channel, not as they are consumed: with a 1 MiB
    // limit, a read that brings the total to 1 MiB + 1 fails the request.
    request_bytes_ += buffer_end_;
    if (request_bytes_ > limits_.request_bytes) {
      // What was read stays unused: the request is refused as a whole.
      fault_ = Fault::kTooLarge;
      buffer_begin_ = buffer_end_ = 0;
      return -1;
    }
  }
  size_t n = std::min(size, buffer_end_ - buffer_begin_);
  std::memcpy(ptr, buffer_ + buffer_begin_, n);
  buffer_begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (write_failed_) return -1;
  // The answer deadline starts with the first write and covers every later write until
  // BeginRequest clears answered_.
  if (!answered_) {
    answered_ = true;
    answer_deadline_ = Clock::now() + limits_.answer_time;
  }
  for (;;) {
    IoStep step = channel_->Write(ptr, size);
    if (step.wait == 0) {
      if (step.bytes <= 0) write_failed_ = true;
      // A partial write returns the count written; zero or fewer bytes mark the stream failed for
      // good.
      return step.bytes <= 0 ? -1 : step.bytes;
    }
    // Not stoppable: an answer under way is finished, within its own deadline.
    if (Wait(step.wait, answer_deadline_, false) != Fault::kNone) {
      write_failed_ = true;
      return -1;
    }
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = remote_ip_;
  port = remote_port_;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ip.clear();
  // If the lookup fails, the defaults stay: an empty ip and port -1.
  port = -1;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

}  // namespace taviro::coordinator_server
