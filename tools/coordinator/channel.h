#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace taviro::coordinator_server {

// What one step of a channel did.
struct IoStep {
  // Bytes moved (> 0), 0 when the peer ended the stream, -1 when the channel failed.
  ssize_t bytes = -1;
  // When nonzero nothing was moved yet: wait for these poll(2) events on the socket,
  // then repeat the same step.
  short wait = 0;
};

// The byte layer under HTTP on one non-blocking socket: plain TCP or TLS. Steps never
// block; the caller waits for the events a step asks for, so that it alone decides how
// long a connection may take. Used by one thread at a time.
class Channel {
 public:
  virtual ~Channel() = default;

  // Completes the opening exchange (the TLS handshake; nothing for plain TCP). Bytes > 0
  // when done.
  virtual IoStep Open() = 0;
  virtual IoStep Read(char* data, size_t size) = 0;
  virtual IoStep Write(const char* data, size_t size) = 0;
  // True when bytes are waiting inside the channel (decrypted, not yet read), so that a
  // Read succeeds without the socket becoming readable.
  virtual bool HasBuffered() const = 0;
  // Ends the stream in order where the protocol has a way (TLS close_notify); never
  // waits. The socket itself belongs to the caller.
  virtual void Close() = 0;
  // Why the last step failed, for a log line; empty when unknown.
  virtual std::string LastError() const = 0;
};

// A channel that moves bytes as they are, on `fd` (which the caller keeps and closes).
std::unique_ptr<Channel> MakePlainChannel(int fd);

}  // namespace taviro::coordinator_server
