/*
 * Adapts OpenSSL to the Channel interface on the server side. Load builds one SSL_CTX with a
 * protocol floor, options, a session context and the certificate and key. NewChannel then makes an
 * SSL in accept state for each socket. In TlsChannel, Open runs the handshake and Read and Write
 * move bytes. Map turns OpenSSL's outcome into an IoStep of bytes and the poll event to wait for.
 * Each call clears the thread's error queue first, so that SSL_get_error and the error text
 * reflect only that call.
 */
#include "tools/coordinator/tls_channel.h"

#include <errno.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include "util/errno_text.h"

namespace taviro::coordinator_server {
namespace {

// OpenSSL's queued reasons on this thread, oldest first; empties the queue.
std::string TakeOpenSslErrors() {
  std::string out;
  // ERR_get_error returns 0 once the queue is empty, which ends the loop.
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

class TlsChannel : public Channel {
 public:
  explicit TlsChannel(SSL* ssl) : ssl_(ssl) {}
  ~TlsChannel() override { SSL_free(ssl_); }

  IoStep Open() override {
    // SSL_get_error consults this thread's error queue, so entries left over from an earlier call
    // would make Map misreport this one.
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) {
      open_ = true;
      return {1, 0};
    }
    IoStep step = Map(r);
    // An end of stream during the handshake is a failure, not a quiet close.
    if (step.wait == 0 && step.bytes == 0) step.bytes = -1;
    return step;
  }

  IoStep Read(char* data, size_t size) override {
    ERR_clear_error();
    // The size is capped at 1 GiB so the int cast cannot overflow; for example, a 3 GiB buffer
    // becomes a 1 GiB read.
    int r = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return r > 0 ? IoStep{r, 0} : Map(r);
  }

  IoStep Write(const char* data, size_t size) override {
    ERR_clear_error();
    // With partial writes enabled, a positive result may be less than `size`, and the caller sends
    // the rest later.
    int r = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return r > 0 ? IoStep{r, 0} : Map(r);
  }

  // Decrypted bytes held inside OpenSSL do not show up in a poll on the socket, so callers must
  // drain them before waiting.
  bool HasBuffered() const override { return SSL_pending(ssl_) > 0; }

  void Close() override {
    // Close does nothing after a failed or never-finished handshake, and it does nothing on a
    // second call.
    if (!open_ || closed_) return;
    closed_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close_notify; its answer is not awaited
  }

  std::string LastError() const override { return error_; }

 private:
  // A result of {-1, POLLIN/POLLOUT} means retry once the socket is ready, {0, 0} means end of
  // stream, and {-1, 0} means failure with error_ set.
  IoStep Map(int r) {
    int code = SSL_get_error(ssl_, r);
    switch (code) {
      case SSL_ERROR_WANT_READ:
        return {-1, POLLIN};
      case SSL_ERROR_WANT_WRITE:
        return {-1, POLLOUT};
      case SSL_ERROR_ZERO_RETURN:
        return {0, 0};
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          if (errno == EAGAIN || errno == EINTR) return {-1, POLLIN};
          if (r == 0 || errno == 0) {
            error_ = "the peer closed the connection";
            return {0, 0};
          }
          error_ = util::ErrnoText(errno);
          return {-1, 0};
        }
        // If OpenSSL queued its own reasons, those are reported below instead of errno.
        break;
      default:
        break;
    }
    error_ = TakeOpenSslErrors();
    // If the queue is empty, the numeric SSL_get_error code is named instead.
    if (error_.empty()) error_ = fmt::format("TLS error {}", code);
    return {-1, 0};
  }

  SSL* const ssl_;
  bool open_ = false;
  bool closed_ = false;
  std::string error_;
};

}  // namespace

util::Status TlsServerContext::Load(const std::string& certificate_path,
                                    const std::string& key_path,
                                    std::unique_ptr<TlsServerContext>* out) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    return util::Status::Error("cannot set up TLS: " + TakeOpenSslErrors());
  }
  // Owning ctx straight away means that every early error return below frees it through the
  // destructor.
  std::unique_ptr<TlsServerContext> context(new TlsServerContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client that asks to renegotiate could make the server do handshakes at will;
  // an end of stream without close_notify is an ordinary close for HTTP.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A retry after WANT_WRITE may pass a different buffer address holding the same bytes, and
  // SSL_write may report a partial count.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  static const unsigned char kSessionContext[] = "taviro-coordinator";
  // Sessions are tagged with this context so they can be resumed; the "- 1" leaves out the
  // string's terminating NUL.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate_path.c_str()) != 1) {
    return util::Status::Error(
        fmt::format("cannot use the certificate {}: {}", certificate_path, TakeOpenSslErrors()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return util::Status::Error(
        fmt::format("cannot use the private key {}: {}", key_path, TakeOpenSslErrors()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return util::Status::Error(fmt::format("the private key {} does not belong to {}: {}", key_path,
                                           certificate_path, TakeOpenSslErrors()));
  }
  *out = std::move(context);
  return util::Status::OK();
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<Channel> TlsServerContext::NewChannel(int fd) const {
  SSL* ssl = SSL_new(ctx_);
  // Null is returned if the SSL object cannot be allocated.
  if (ssl == nullptr) return nullptr;
  // The fd is only borrowed, so SSL_free in ~TlsChannel leaves the socket open.
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  return std::make_unique<TlsChannel>(ssl);
}

}  // namespace taviro::coordinator_server
