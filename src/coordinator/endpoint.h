#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace taviro::coordinator {

// One Coordinator address, as written in --coordinator or a configuration's
// Coordinators list:
//   "host:port"                          plain HTTP, used as written (today's form)
//   "http://host:port"                   plain HTTP
//   "https://host:port", "https://[::1]:port"
//   "https://user:password@host:port"    TLS with HTTP Basic credentials
// The user and password may be percent-encoded. An address with a scheme holds
// nothing after the host and port but an optional "/".
struct Endpoint {
  bool tls = false;
  std::string authority;  // "host:port" or "[v6]:port", without credentials
  std::string username;   // decoded
  std::string password;   // decoded
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // "https://host:port" or, for plain addresses, the address as written.
  std::string Display() const;
};

// True when the address starts with a scheme ("letters://").
bool HasScheme(std::string_view address);

// Reads an address. Fails for an unknown scheme, an empty host, a path, or
// credentials without https:// (they would travel in the clear). Error texts never
// show the password.
util::Status ParseEndpoint(std::string_view address, Endpoint* out);

// How the agent reaches Coordinators, settled once from the first contact's address
// (--coordinator) before any request: after an https:// first contact no Coordinator
// is spoken to over plain HTTP, and its credentials serve every listed https://
// Coordinator that carries none of its own. Read only afterwards.
class EndpointPolicy {
 public:
  EndpointPolicy() = default;  // plain HTTP allowed, no credentials

  // Fails as ParseEndpoint does.
  static util::Status FromFirstContact(std::string_view address, EndpointPolicy* out);

  // What an attempt on `address` uses: its URL for `path` (without credentials) and
  // the credentials to send. Fails, with a reason for the log line, when the address
  // does not parse or would downgrade to plain HTTP.
  util::Status Resolve(std::string_view address, std::string_view path, std::string* url,
                       std::string* username, std::string* password) const;

 private:
  bool tls_only_ = false;
  std::string username_;
  std::string password_;
};

}  // namespace taviro::coordinator
