/*
 * Implements Channel for plain TCP: each step is one non-blocking recv or send, and Step turns its
 * result into an IoStep, asking the caller to poll and repeat on EAGAIN or EINTR and keeping any
 * other errno for LastError.
 */
#include "tools/coordinator/channel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "util/errno_text.h"

namespace taviro::coordinator_server {
namespace {

class PlainChannel : public Channel {
 public:
  explicit PlainChannel(int fd) : fd_(fd) {}

  IoStep Open() override { return {1, 0}; }

  IoStep Read(char* data, size_t size) override {
    ssize_t n = ::recv(fd_, data, size, 0);
    return Step(n, POLLIN);
  }

  IoStep Write(const char* data, size_t size) override {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    return Step(n, POLLOUT);
  }

  bool HasBuffered() const override { return false; }
  void Close() override {}
  std::string LastError() const override { return error_ == 0 ? "" : util::ErrnoText(error_); }

 private:
  IoStep Step(ssize_t n, short wait) {
    if (n >= 0) return {n, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {-1, wait};
    error_ = errno;
    return {-1, 0};
  }

  const int fd_;
  int error_ = 0;
};

}  // namespace

std::unique_ptr<Channel> MakePlainChannel(int fd) { return std::make_unique<PlainChannel>(fd); }

}  // namespace taviro::coordinator_server
