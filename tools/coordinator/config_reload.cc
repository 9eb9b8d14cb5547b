/*
 * Loads, checks and installs the Coordinator configuration. CheckConfigFile runs LoadConfig, then
 * checks each agent-down check's grace; a failure rereads the file so the message can give a line
 * and column. AgreeOnLoadTime fingerprints the file's bytes and asks the Store for the first load
 * time recorded under that key. It stamps that time on the config and on every check. ReloadConfig
 * runs these two in order. On success it hands the config to the service and records the reload;
 * on any failure it logs and leaves the service's configuration alone.
 */
#include "tools/coordinator/config_reload.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "tools/coordinator/config_place.h"
#include "tools/coordinator/liveness.h"
#include "util/logging.h"

namespace taviro::coordinator_server {

std::vector<std::string> HandedOutCoordinators(const CoordinatorConfig& config,
                                               const std::vector<std::string>& own) {
  return config.coordinators.empty() ? own : config.coordinators;
}

util::Status CheckConfigFile(const std::string& path, CoordinatorConfig* out) {
  CoordinatorConfig config;
  util::Status s = LoadConfig(path, &config);
  if (!s.ok()) return s;
  // What the file format leaves open but the Coordinator itself reads.
  for (size_t i = 0; i < config.checks.size(); ++i) {
    const model::Check& check = config.checks[i].check;
    if (check.type != model::CheckType::kAgentDown) continue;
    int grace = 0;
    s = HeartbeatGrace(check, &grace);
    if (!s.ok()) {
      // The path has the form LocateConfigFault walks, so the place lands on the grace value, or
      // on the deepest part of the path the file holds.
      std::string message = fmt::format("checks[{}].parameters.grace: {}", i, s.message());
      // The file is read again for its text; the final message has the form "path: line L, column
      // C: ...".
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return util::Status::Error(fmt::format("{}: {}", path, WithConfigPlace(text.str(), message)));
    }
  }
  *out = std::move(config);
  return util::Status::OK();
}

double UnixSeconds(const model::Time& t) {
  return static_cast<double>(t.unix_seconds) + static_cast<double>(t.nanos) / 1e9;
}

std::string DescribeConfig(const CoordinatorConfig& config,
                           const std::vector<std::string>& coordinators) {
  std::string list;
  // Items are joined by single spaces, with no space at the start or end.
  for (const std::string& item : coordinators) list += (list.empty() ? "" : " ") + item;
  return fmt::format("{} checks; refresh every {}s; Coordinators handed out: {}",
                     config.checks.size(), config.refresh_seconds, list);
}

util::Status AgreeOnLoadTime(const std::string& path, Store* store, CoordinatorConfig* config) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // FNV-1a: a fingerprint that tells two versions of one file apart, not a secret.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text.str()) hash = (hash ^ c) * 0x100000001b3ULL;
  model::Time first;
  // The key joins the 16-hex-digit hash and the byte count; this load's time is offered, and the
  // Store's answer for the key replaces it.
  util::Status s = store->FirstLoaded(fmt::format("{:016x}-{}", hash, text.str().size()),
                                      config->loaded, &first);
  if (!s.ok()) return s;
  config->loaded = first;
  for (CheckDefinition& definition : config->checks) definition.check.modified = first;
  return util::Status::OK();
}

bool ReloadConfig(const std::string& path, const std::vector<std::string>& own, Store* store,
                  CoordinatorService* service) {
  CoordinatorConfig config;
  util::Status s = CheckConfigFile(path, &config);
  // The Store is asked only about a file that passed its checks.
  if (s.ok()) s = AgreeOnLoadTime(path, store, &config);
  if (!s.ok()) {
    util::Logf("Reload refused, the configuration in force stays: {}", s.message());
    service->metrics().ConfigurationLoaded(/*reloaded=*/false, /*refused=*/true, 0);
    return false;
  }
  std::vector<std::string> coordinators = HandedOutCoordinators(config, own);
  util::Logf("Reloaded {}: {}", path, DescribeConfig(config, coordinators));
  service->ReplaceConfig(std::move(config), std::move(coordinators));
  // The metric gets the service's load time as it reads after the replacement.
  service->metrics().ConfigurationLoaded(/*reloaded=*/true, /*refused=*/false,
                                         UnixSeconds(service->ConfigLoaded()));
  return true;
}

}  // namespace taviro::coordinator_server
