#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace taviro::coordinator_server {

inline constexpr const char* kDefaultListen = "127.0.0.1:13100";
inline constexpr int kMaxRetentionDays = 36500;

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;      // 0: any free port

  // "host:port", with brackets around an IPv6 host.
  std::string String() const;
};

// "host:port" or "[v6-address]:port", port 0 to 65535. The host must not be empty.
util::Status ParseListenAddress(std::string_view text, ListenAddress* out);

struct Options {
  std::string config_path;
  std::string db_path = "taviro-coordinator.db";
  ListenAddress listen;
  int retention_days = 7;  // results received longer ago are removed; 0 keeps them all
  // Serve HTTPS with this PEM certificate chain and private key (both or neither).
  std::string tls_certificate;
  std::string tls_key;
  bool help = false;
  // --check-config FILE: only validate FILE and exit; --config is then not required.
  std::string check_config_path;
  // --new-token USER with one of --subject NAME, --fleet, --viewer: print a new token
  // and its configuration entry, then exit.
  std::string new_token_user;
  std::string token_subject;
  bool token_fleet = false;
  bool token_viewer = false;
};

// Parses the arguments after the program name: --config/-c PATH (required),
// --db/-d PATH, --listen/-l HOST:PORT, --retention-days DAYS (0 to 36500), --tls-cert PATH with
// --tls-key PATH, --check-config PATH, --help/-h, or --new-token USER with one of --subject NAME,
// --fleet, --viewer; a value follows as the next argument or after "=". On failure the status
// says what is wrong (the caller prints the usage and exits with status 2).
util::Status ParseCommandLine(const std::vector<std::string>& args, Options* out);

// The usage listing.
std::string Usage();

}  // namespace taviro::coordinator_server
