/*
 * Makes and checks the coordinator's credentials. NewToken draws a random token, Sha256 and
 * HexDigest give the form kept in configuration, and ParseHexDigest reads that form back.
 * AccessControl::Check parses an Authorization value with ParseBasicAuthorization, which relies on
 * the private base64 decoder, then finds the credential by user name in the side's list and
 * compares digests in constant time.
 */
#include "tools/coordinator/access.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <stdexcept>

namespace taviro::coordinator_server {
namespace {

// Output alphabet of NewToken; the decoder below reads the standard alphabet with '+' and '/'
// instead, as HTTP Basic uses.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, as HTTP Basic uses. False for anything malformed.
bool DecodeBase64(std::string_view text, std::string* out) {
  // Padding is required, so the length is always a multiple of 4, and each quartet of 6-bit values
  // gives one to three bytes.
  if (text.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts only in the third or fourth place of the last quartet, and any other character
      // after it is refused, so padding can't appear inside the text.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    // Example: "AB==" gives values 0 and 1, so n = 1 << 12 = 4096, and with pad 2 only n >> 16, a
    // single zero byte, is kept.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

}  // namespace

std::string NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // No token at all rather than a guessable one.
    throw std::runtime_error("the random generator failed");
  }
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  // 32 bytes are 256 bits: 42 characters take 252, leaving count 4, and the final character shifts
  // those 4 bits left by 2, for 43 in all. Older bits shift out of the 32-bit word or are masked
  // off by 0x3F.
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kBase64Url[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) out += kBase64Url[(bits << (6 - count)) & 0x3F];
  return out;
}

Digest Sha256(std::string_view text) {
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string HexDigest(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool ParseHexDigest(std::string_view text, Digest* out) {
  if (text.size() != 64) return false;
  // Each byte comes from two digits, high first: "a5" gives 10 * 16 + 5 = 165. On a bad digit, the
  // bytes before it are already written to *out.
  for (size_t i = 0; i < 32; ++i) {
    int value = 0;
    for (char c : text.substr(2 * i, 2)) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : c >= 'a' && c <= 'f'                      ? c - 'a' + 10
              : c >= 'A' && c <= 'F'                      ? c - 'A' + 10
                                                          : -1;
      if (d < 0) return false;
      value = value * 16 + d;
    }
    (*out)[i] = static_cast<uint8_t>(value);
  }
  return true;
}

bool ParseBasicAuthorization(std::string_view value, std::string* user, std::string* password) {
  constexpr std::string_view kScheme = "basic";
  // At least one character must follow the scheme, so "Basic" alone is refused and front() below
  // never runs on an empty view.
  if (value.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  }
  value.remove_prefix(kScheme.size());
  // A space is required right after the scheme, so "Basicxyz" is refused; extra spaces on either
  // side of the base64 are then dropped.
  if (value.front() != ' ') return false;
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::string decoded;
  if (!DecodeBase64(value, &decoded)) return false;
  // The first colon splits, so the user may be empty and the password may hold more colons.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

AccessControl::AccessControl(AccessConfig config) : config_(std::move(config)) {}

bool AccessControl::Required(Side side) const {
  return side == Side::kAgent ? !config_.agents.empty() : AnyConfigured();
}

const Credential* AccessControl::Check(Side side, const std::optional<std::string>& authorization,
                                       std::string* why) const {
  if (!authorization.has_value()) {
    *why = "no credential";
    return nullptr;
  }
  std::string user;
  std::string password;
  if (!ParseBasicAuthorization(*authorization, &user, &password)) {
    *why = "credential not in the HTTP Basic form";
    return nullptr;
  }
  const std::vector<Credential>& list = side == Side::kAgent ? config_.agents : config_.viewers;
  const Credential* found = nullptr;
  // No early exit: the whole list is scanned whatever the name, and with duplicate names the last
  // one wins.
  for (const Credential& credential : list) {
    if (credential.user == user) found = &credential;
  }
  // The hash is computed and compared whether or not the user exists, so that the time
  // taken says nothing about the names or the tokens.
  Digest offered = Sha256(password);
  static const Digest kNobody{};
  // For an unknown user the digest is still compared, against a fixed value, and the result is
  // then ignored.
  const Digest& expected = found != nullptr ? found->token_sha256 : kNobody;
  bool match = CRYPTO_memcmp(offered.data(), expected.data(), offered.size()) == 0;
  if (found == nullptr) {
    *why = side == Side::kAgent ? "unknown agent user" : "unknown viewer user";
    return nullptr;
  }
  if (!match) {
    *why = "wrong token for user \"" + found->user + "\"";
    return nullptr;
  }
  return found;
}

}  // namespace taviro::coordinator_server
