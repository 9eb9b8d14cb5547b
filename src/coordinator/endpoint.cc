#include "coordinator/endpoint.h"

#include <fmt/format.h>

#include "util/ascii.h"

namespace taviro::coordinator {
namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = util::AsciiLower(c);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) return false;
    out->push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
    i += 2;
  }
  return true;
}

// The part of a scheme-less address before its first "/": where credentials would be.
std::string_view AuthorityOf(std::string_view address) {
  return address.substr(0, address.find('/'));
}

util::Status CredentialsRefused(std::string_view shown) {
  return util::Status::Error(fmt::format(
      "Coordinator address \"{}\" carries credentials: they are sent over https:// only", shown));
}

}  // namespace

std::string Endpoint::Display() const { return (tls ? "https://" : "http://") + authority; }

bool HasScheme(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const char first = address[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : address.substr(0, sep)) {
    if (!IsSchemeChar(c)) return false;
  }
  return true;
}

util::Status ParseEndpoint(std::string_view address, Endpoint* out) {
  Endpoint e;
  if (!HasScheme(address)) {
    std::string_view authority = AuthorityOf(address);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) return CredentialsRefused(authority.substr(at + 1));
    e.authority.assign(address);
    *out = std::move(e);
    return util::Status::OK();
  }
  const size_t sep = address.find("://");
  const std::string scheme = Lower(address.substr(0, sep));
  if (scheme != "https" && scheme != "http") {
    return util::Status::Error(
        fmt::format("Coordinator address with unsupported scheme \"{}\"", scheme));
  }
  e.tls = scheme == "https";
  std::string_view rest = address.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t at = rest.rfind('@');
  std::string_view authority = at == std::string_view::npos ? rest : rest.substr(at + 1);
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return util::Status::Error(
        fmt::format("Coordinator address \"{}://{}\" holds more than a host and port", scheme,
                    authority.substr(0, authority.find_first_of("/?#"))));
  }
  if (authority.empty() || authority.front() == ':') {
    return util::Status::Error(
        fmt::format("Coordinator address \"{}://{}\" names no host", scheme, authority));
  }
  e.authority.assign(authority);
  if (at != std::string_view::npos) {
    if (!e.tls) return CredentialsRefused(scheme + "://" + e.authority);
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    std::string_view user = userinfo.substr(0, colon);
    std::string_view password =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    if (!PercentDecode(user, &e.username) || !PercentDecode(password, &e.password)) {
      return util::Status::Error(fmt::format(
          "Coordinator address \"https://{}\": invalid escape in the credentials", e.authority));
    }
  }
  *out = std::move(e);
  return util::Status::OK();
}

util::Status EndpointPolicy::FromFirstContact(std::string_view address, EndpointPolicy* out) {
  Endpoint e;
  util::Status s = ParseEndpoint(address, &e);
  if (!s.ok()) return s;
  EndpointPolicy p;
  p.tls_only_ = e.tls;
  p.username_ = std::move(e.username);
  p.password_ = std::move(e.password);
  *out = std::move(p);
  return util::Status::OK();
}

util::Status EndpointPolicy::Resolve(std::string_view address, std::string_view path,
                                     std::string* url, std::string* username,
                                     std::string* password) const {
  username->clear();
  password->clear();
  if (!HasScheme(address) && !tls_only_) {
    // Today's form, used exactly as written; only credentials are refused.
    std::string_view authority = AuthorityOf(address);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      return CredentialsRefused(authority.substr(at + 1));
    }
    url->assign("http://").append(address).append(path);
    return util::Status::OK();
  }
  Endpoint e;
  util::Status s = ParseEndpoint(address, &e);
  if (!s.ok()) return s;
  if (!e.tls && tls_only_) {
    return util::Status::Error(
        fmt::format("Coordinator address \"{}\" refused: the first contact used https://, so "
                    "plain HTTP is not used",
                    HasScheme(address) ? e.Display() : std::string(address)));
  }
  url->assign(e.Display()).append(path);
  if (e.has_credentials()) {
    *username = std::move(e.username);
    *password = std::move(e.password);
  } else if (e.tls) {
    *username = username_;
    *password = password_;
  }
  return util::Status::OK();
}

}  // namespace taviro::coordinator
