#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taviro::coordinator_server {

using Digest = std::array<uint8_t, 32>;

// One credential of the configuration file: a user name and the SHA-256 of its token.
// The token itself is never stored. A fast hash is enough: tokens are random, so there
// is nothing to guess word by word, and checking a request stays a matter of
// microseconds.
struct Credential {
  std::string user;
  Digest token_sha256{};
  // For agent credentials: the one subject it serves, or none for a fleet credential
  // that serves every subject.
  std::optional<std::string> subject;
};

// Who may do what. Agent credentials fetch configurations and post results; viewer
// credentials open the status page and /api/status. Empty lists leave that side open,
// as without any credentials; see AccessControl.
struct AccessConfig {
  std::vector<Credential> agents;
  std::vector<Credential> viewers;
};

// A new token: 32 random bytes from OpenSSL's generator, as unpadded base64url (43
// characters: letters, digits, '-' and '_', all allowed in a URL's user-info as they are).
std::string NewToken();
Digest Sha256(std::string_view text);
std::string HexDigest(const Digest& digest);
// 64 hex digits, either case. False for anything else.
bool ParseHexDigest(std::string_view text, Digest* out);

// Checks the HTTP Basic credentials of requests: the user name picks the credential, the
// password is its token, whose hash is compared in constant time. Immutable and
// thread-safe.
class AccessControl {
 public:
  enum class Side { kAgent, kViewer };

  explicit AccessControl(AccessConfig config);

  // True when requests of this side must carry a credential: for agents when agent
  // credentials are listed; for viewers when any credential is (the status page shows
  // every subject's results, so configuring agent tokens closes it too).
  bool Required(Side side) const;
  bool AnyConfigured() const { return !config_.agents.empty() || !config_.viewers.empty(); }

  // Checks an Authorization header's value (nullopt when absent) for `side`. Returns the
  // matching credential, or nullptr with `*why` saying why for the log line; `*why`
  // never holds the offered password, and names the offered user only when it is a
  // configured one. REQUIRES: Required(side).
  const Credential* Check(Side side, const std::optional<std::string>& authorization,
                          std::string* why) const;

 private:
  const AccessConfig config_;
};

// Splits an HTTP Basic Authorization value ("Basic base64(user:password)") into its user
// and password. False when it is not such a value.
bool ParseBasicAuthorization(std::string_view value, std::string* user, std::string* password);

}  // namespace taviro::coordinator_server
