#pragma once

#include <string>
#include <vector>

#include "tools/coordinator/config_file.h"
#include "tools/coordinator/service.h"

namespace taviro::coordinator_server {

// The Coordinator list handed to agents: the file's own, or `own` (this Coordinator's
// address) when the file lists none.
std::vector<std::string> HandedOutCoordinators(const CoordinatorConfig& config,
                                               const std::vector<std::string>& own);

// Reads the file at `path` and checks everything the Coordinator would refuse or
// misread: the file format, and the parameters that the Coordinator reads itself (a
// heartbeat's "grace"). On failure the message names the file, line and column.
util::Status CheckConfigFile(const std::string& path, CoordinatorConfig* out);

// `t` as seconds since the Unix epoch, with its fraction.
double UnixSeconds(const model::Time& t);

// One line that sums a loaded configuration up: checks, refresh period, handed-out list.
std::string DescribeConfig(const CoordinatorConfig& config,
                           const std::vector<std::string>& coordinators);

// Coordinators that share a database and load the same file take its first load by any
// of them as their time of loading (`config->loaded` and each check's `modified`), so
// that their Last-Modified dates and answers to If-Modified-Since agree. `config` was
// read from `path` just before.
util::Status AgreeOnLoadTime(const std::string& path, Store* store, CoordinatorConfig* config);

// Reads `path` again (on SIGHUP). A valid file is put in force at once and logged; a
// faulty one is logged with its line and column and the configuration in force stays.
// Returns whether the configuration was replaced.
bool ReloadConfig(const std::string& path, const std::vector<std::string>& own, Store* store,
                  CoordinatorService* service);

}  // namespace taviro::coordinator_server
