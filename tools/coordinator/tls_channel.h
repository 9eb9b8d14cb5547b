#pragma once

#include <memory>
#include <string>

#include "tools/coordinator/channel.h"
#include "util/status.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace taviro::coordinator_server {

// The server side of TLS: the certificate chain and private key, loaded once, and a TLS
// channel for each accepted connection. TLS 1.2 or later; renegotiation refused;
// sessions can be resumed, so that a client reconnecting skips the full handshake.
// Thread-safe once loaded.
class TlsServerContext {
 public:
  // Loads the PEM certificate chain (the server's certificate first) and its private key.
  // The status names the file and OpenSSL's reason when either cannot be used or they do
  // not belong together.
  static util::Status Load(const std::string& certificate_path, const std::string& key_path,
                           std::unique_ptr<TlsServerContext>* out);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // A channel that speaks TLS as the server on the non-blocking socket `fd`, which the
  // caller keeps and closes; its Open() is the handshake.
  std::unique_ptr<Channel> NewChannel(int fd) const;

 private:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}

  SSL_CTX* const ctx_;
};

}  // namespace taviro::coordinator_server
