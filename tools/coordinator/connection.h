#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

#include "tools/coordinator/channel.h"

namespace taviro::coordinator_server {

// How long and how large one request on a connection may be.
struct ConnectionLimits {
  // From a request's first byte to its last (request line, headers and body together),
  // however slowly the bytes come.
  std::chrono::milliseconds request_time{10'000};
  // For writing one answer, from its first byte to its last.
  std::chrono::milliseconds answer_time{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_time{5'000};
  // Bytes one request may occupy on the wire (headers, chunk framing and body): a
  // ceiling on what a request can make the server hold, whatever its encoding.
  size_t request_bytes = 1 << 20;
};

// One client connection as the HTTP library's stream: reads are buffered and bounded by
// the request's deadline and byte budget, and end at once when the server stops (the
// stop descriptor becomes readable); writes are bounded by the answer's deadline and
// go on during a stop, so that a request already being handled is still answered.
// Owns the socket and closes it. Used by one thread.
class Connection : public httplib::Stream {
 public:
  // Why reading stopped early.
  enum class Fault { kNone, kDeadline, kTooLarge, kStopped, kFailed };

  Connection(int fd, std::unique_ptr<Channel> channel, std::string remote_ip, int remote_port,
             int stop_fd, const ConnectionLimits& limits);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Completes the channel's opening exchange within one request time. False when it
  // failed, took too long or the server stopped; `*why` then says why for a log line.
  bool Open(std::string* why);
  // Waits for the first byte of the next request, at most the idle time. False when
  // the time passed or the server stopped; true also when the peer has closed (the
  // next read says so).
  bool AwaitRequest();
  // Starts the clocks and the byte budget of the next request.
  void BeginRequest();

  // Ends the connection after an answer that left part of the request unread: stops
  // sending, then reads and drops what the client still sends for a short while, so
  // that closing does not reset the connection before the client has read the answer.
  void Linger();

  Fault fault() const { return fault_; }
  // Bytes of the current request read so far.
  size_t request_bytes() const { return request_bytes_; }
  // True once any byte of the current request's answer was written.
  bool answered() const { return answered_; }
  const std::string& remote_ip() const { return remote_ip_; }

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits for `events` on the socket until `deadline`; with `stoppable` also ends when
  // the server stops. kNone when the events came, else why the wait ended.
  Fault Wait(short events, Clock::time_point deadline, bool stoppable) const;

  const int fd_;
  const std::unique_ptr<Channel> channel_;
  const std::string remote_ip_;
  const int remote_port_;
  const int stop_fd_;
  const ConnectionLimits limits_;

  char buffer_[16 * 1024];
  size_t buffer_begin_ = 0;
  size_t buffer_end_ = 0;
  Fault fault_ = Fault::kNone;
  bool write_failed_ = false;
  size_t request_bytes_ = 0;
  Clock::time_point request_deadline_;
  bool answered_ = false;
  Clock::time_point answer_deadline_;
};

}  // namespace taviro::coordinator_server
