/*
 * Parses the coordinator's command line into Options and renders its usage text. ParseCommandLine
 * starts from the defaults of Options and kDefaultListen, reads each flag and its value, sends
 * listen addresses to ParseListenAddress and retention days to an integer check, then checks how
 * the flags combine; *out is written only when all of this succeeds.
 */
#include "tools/coordinator/command_line.h"

#include <fmt/format.h>

#include <charconv>

namespace taviro::coordinator_server {

std::string ListenAddress::String() const {
  // IPv6 hosts contain ':' and get their brackets back, so the text parses again with
  // ParseListenAddress: host "::1" and port 13100 give "[::1]:13100".
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

util::Status ParseListenAddress(std::string_view text, ListenAddress* out) {
  auto bad = [&](const char* why) {
    return util::Status::Error(fmt::format("bad listen address \"{}\": {}", text, why));
  };
  // The last colon separates the port, so "[::1]:13100" splits into "[::1]" and "13100" and the
  // brackets are then stripped; an unbracketed host with a colon is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("expected host:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("write an IPv6 address in brackets, as [::1]:13100");
  }
  // Checked after stripping, so "[]:80" fails too.
  if (host.empty()) return bad("the host is empty");
  int number = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars takes no '+' and end must reach the end of the text, so "80x" and "+80" are
  // refused; "-1" parses and then fails the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 ||
      number > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  out->host = std::string(host);
  out->port = number;
  return util::Status::OK();
}

util::Status ParseCommandLine(const std::vector<std::string>& args, Options* out) {
  Options options;
  // kDefaultListen goes through the same parser, so the default and an explicit --listen end up in
  // the same form.
  util::Status s = ParseListenAddress(kDefaultListen, &options.listen);
  if (!s.ok()) return s;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    // These two take no value; repeating any flag or option keeps the last setting.
    if (arg == "--fleet" || arg == "--viewer") {
      (arg == "--fleet" ? options.token_fleet : options.token_viewer) = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    // Only arguments beginning with "--" split at '=': "--db=x" has its value inline, while "-d=x"
    // stays whole and is an unknown argument, as is "--fleet=x".
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    std::string* target = nullptr;
    bool is_listen = false;
    bool is_retention = false;
    if (arg == "--config" || arg == "-c") {
      target = &options.config_path;
    } else if (arg == "--db" || arg == "-d") {
      target = &options.db_path;
    } else if (arg == "--check-config") {
      target = &options.check_config_path;
    } else if (arg == "--new-token") {
      target = &options.new_token_user;
    } else if (arg == "--subject") {
      target = &options.token_subject;
    } else if (arg == "--tls-cert") {
      target = &options.tls_certificate;
    } else if (arg == "--tls-key") {
      target = &options.tls_key;
    } else if (arg == "--listen" || arg == "-l") {
      is_listen = true;
    } else if (arg == "--retention-days") {
      is_retention = true;
    } else {
      return util::Status::Error(fmt::format("unknown argument \"{}\"", args[i]));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return util::Status::Error(fmt::format("{} needs a value", arg));
      }
      // The next argument is taken as the value even when it starts with '-', and the loop then
      // skips it.
      value = args[++i];
    }
    if (value.empty()) return util::Status::Error(fmt::format("{} needs a value", arg));
    if (is_listen) {
      s = ParseListenAddress(value, &options.listen);
      if (!s.ok()) return s;
    } else if (is_retention) {
      int days = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
      if (ec != std::errc() || end != value.data() + value.size() || days < 0 ||
          days > kMaxRetentionDays) {
        return util::Status::Error(
            fmt::format("bad --retention-days \"{}\": a whole number of days from 0 to {}", value,
                        kMaxRetentionDays));
      }
      options.retention_days = days;
    } else {
      *target = value;
    }
  }
  bool making_token = !options.new_token_user.empty();
  // Exactly one token kind must go with --new-token, and none without it; --subject and --fleet
  // together give kinds 2 and fail.
  int kinds = (options.token_subject.empty() ? 0 : 1) + (options.token_fleet ? 1 : 0) +
              (options.token_viewer ? 1 : 0);
  if (making_token) {
    if (kinds != 1) {
      return util::Status::Error("--new-token needs one of --subject NAME, --fleet, --viewer");
    }
    // The user name ends up before the colon of an HTTP Basic value, which ParseBasicAuthorization
    // splits at the first colon.
    if (options.new_token_user.find(':') != std::string::npos) {
      return util::Status::Error("the user name of --new-token must not contain ':'");
    }
  } else if (kinds != 0) {
    return util::Status::Error("--subject, --fleet and --viewer go with --new-token");
  }
  // Help, token making and --check-config run without a configuration; anything else needs
  // --config.
  if (!options.help && !making_token && options.config_path.empty() &&
      options.check_config_path.empty()) {
    return util::Status::Error("--config is required");
  }
  if (options.tls_certificate.empty() != options.tls_key.empty()) {
    return util::Status::Error("--tls-cert and --tls-key go together");
  }
  *out = std::move(options);
  return util::Status::OK();
}

std::string Usage() {
  // The only replacement field takes kDefaultListen; any literal brace added to this text must be
  // doubled for fmt.
  return fmt::format(
      "Usage: taviro-coordinator --config FILE [--db DATABASE] [--listen HOST:PORT]\n"
      "                          [--retention-days DAYS]\n"
      "                          [--tls-cert FILE --tls-key FILE]\n"
      "       taviro-coordinator --check-config FILE\n"
      "  -c, --config FILE       The configuration file: checks, roles, subjects (required)\n"
      "  -d, --db DATABASE       Where subjects and results are kept: a SQLite file\n"
      "                          (default \"taviro-coordinator.db\"; created when missing),\n"
      "                          or a PostgreSQL database that several Coordinators may\n"
      "                          share, as postgresql://USER@HOST/DB or \"host=H dbname=DB\"\n"
      "  -l, --listen HOST:PORT  Address to serve on (default \"{}\"; port 0 picks a free\n"
      "                          one; write IPv6 as [::1]:13100)\n"
      "      --retention-days DAYS  Remove results received more than DAYS ago (default 7;\n"
      "                          0 keeps every result)\n"
      "      --check-config FILE Check a configuration file and exit: status 0 when it\n"
      "                          is valid, 1 with the fault's line and column when not\n"
      "      --tls-cert FILE     Serve HTTPS with this PEM certificate chain (the server's\n"
      "                          certificate first)\n"
      "      --tls-key FILE      The PEM private key of that certificate\n"
      "  -h, --help              Print this usage information\n"
      "\n"
      "       taviro-coordinator --new-token USER (--subject NAME | --fleet | --viewer)\n"
      "  Prints a new random token for USER and the entry that lists it in the\n"
      "  configuration file's \"access\": an agent credential for one subject or for\n"
      "  every subject (--fleet), or a viewer credential for the status page.\n",
      kDefaultListen);
}

}  // namespace taviro::coordinator_server
