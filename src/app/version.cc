#include "app/version.h"

#include <fmt/format.h>

#include "platform/build_info.h"
#include "platform/build_target.h"

namespace taviro::app {

namespace {
constexpr const char* kNotice = "Copyright 2026 The Taviro Authors. All rights reserved.";
}  // namespace

std::string VersionInfo() {
  return fmt::format("Taviro Agent v{} ({})\n{}\n{} {}/{}\n", platform::kVersion, platform::kBuild,
                     kNotice, platform::ToolchainVersion(), platform::OsName(),
                     platform::ArchName());
}

}  // namespace taviro::app
