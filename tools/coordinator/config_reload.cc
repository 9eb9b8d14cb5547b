#include "tools/coordinator/config_reload.h"

#include <fmt/format.h>

#include "util/logging.h"

namespace taviro::coordinator_server {

std::vector<std::string> HandedOutCoordinators(const CoordinatorConfig& config,
                                               const std::vector<std::string>& own) {
  return config.coordinators.empty() ? own : config.coordinators;
}

util::Status CheckConfigFile(const std::string& path, CoordinatorConfig* out) {
  return LoadConfig(path, out);
}

std::string DescribeConfig(const CoordinatorConfig& config,
                           const std::vector<std::string>& coordinators) {
  std::string list;
  for (const std::string& item : coordinators) list += (list.empty() ? "" : " ") + item;
  return fmt::format("{} checks; refresh every {}s; Coordinators handed out: {}",
                     config.checks.size(), config.refresh_seconds, list);
}

bool ReloadConfig(const std::string& path, const std::vector<std::string>& own,
                  CoordinatorService* service) {
  CoordinatorConfig config;
  util::Status s = CheckConfigFile(path, &config);
  if (!s.ok()) {
    util::Logf("Reload refused, the configuration in force stays: {}", s.message());
    return false;
  }
  std::vector<std::string> coordinators = HandedOutCoordinators(config, own);
  util::Logf("Reloaded {}: {}", path, DescribeConfig(config, coordinators));
  service->ReplaceConfig(std::move(config), std::move(coordinators));
  return true;
}

}  // namespace taviro::coordinator_server
