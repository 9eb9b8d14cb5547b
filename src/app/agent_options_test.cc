/*
 * Tests name settling, the version banner's layout and its agreement with the user agent, and the
 * stop-signal names. A table drives SettleName through a canned host-name source, and one test
 * uses the real system source. The banner tests build the expected first and last lines from the
 * build constants and require one notice line between them.
 */
#include "app/agent_options.h"

#include <gtest/gtest.h>

#include <string>

#include "app/agent.h"
#include "app/version.h"
#include "coordinator/coordinator_client.h"
#include "platform/build_info.h"
#include "platform/build_target.h"
#include "platform/system.h"

namespace taviro::app {
namespace {

HostNameSource FixedHostName(util::Status status, std::string host_name) {
  return [status, host_name](std::string* out) {
    if (status.ok()) *out = host_name;
    return status;
  };
}

// The first row's source fails, so any call to it would return "must not be asked" and break the
// empty-error expectation; that shows a given name skips the source.
TEST(SettleNameTest, Table) {
  const struct {
    std::string given;
    util::Status host_status;
    std::string host_name;
    std::string want_name;   // when ok
    std::string want_error;  // empty: ok
  } rows[] = {
      {"web01", util::Status::Error("must not be asked"), "", "web01", ""},
      {"", util::Status::OK(), "db7", "db7", ""},
      {"", util::Status::Error("Operation not permitted"), "", "", "Operation not permitted"},
      {"", util::Status::OK(), "", "", "the host name is empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given + "/" + row.host_name);
    std::string name = row.given;
    util::Status status = SettleName(FixedHostName(row.host_status, row.host_name), &name);
    EXPECT_EQ(status.message(), row.want_error);
    if (row.want_error.empty()) {
      EXPECT_EQ(name, row.want_name);
    }
  }
}

TEST(SettleNameTest, SystemHostNameIsNotEmpty) {
  std::string name;
  auto host = [](std::string* out) { return platform::System::Default().HostName(out); };
  ASSERT_TRUE(SettleName(host, &name).ok());
  EXPECT_FALSE(name.empty());
}

TEST(VersionInfoTest, ThreeLinesWithVersionBuildAndTarget) {
  const std::string toolchain = platform::ToolchainVersion();
  EXPECT_EQ(toolchain.find_first_of(" \t\n"), std::string::npos) << toolchain;
  EXPECT_FALSE(toolchain.empty());
  const std::string want_first =
      std::string("Taviro Agent v") + platform::kVersion + " (" + platform::kBuild + ")\n";
  const std::string want_last =
      toolchain + " " + platform::OsName() + "/" + platform::ArchName() + "\n";
  const std::string banner = VersionInfo();
  ASSERT_EQ(banner.rfind(want_first, 0), 0u) << banner;
  // This size check keeps the notice substring below from underflowing when the banner is shorter
  // than its two fixed lines.
  ASSERT_GE(banner.size(), want_first.size() + want_last.size());
  EXPECT_EQ(banner.substr(banner.size() - want_last.size()), want_last) << banner;
  std::string notice =
      banner.substr(want_first.size(), banner.size() - want_first.size() - want_last.size());
  EXPECT_GT(notice.size(), 1u);
  // The only newline sitting at the last position means the notice is one line; with a size above
  // 1 it holds more than the line end.
  EXPECT_EQ(notice.find('\n'), notice.size() - 1) << "notice is one line: " << notice;
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platform::OsName() + "/" + platform::ArchName(), "linux/amd64");
#endif
}

TEST(VersionInfoTest, UserAgentCarriesTheBannersVersion) {
  const std::string banner = VersionInfo();
  const std::string head = "Taviro Agent v";
  ASSERT_EQ(banner.rfind(head, 0), 0u) << banner;
  // The version is the text between "Taviro Agent v" and the next space, which must also follow
  // "Taviro/" in the user agent.
  const std::string version =
      banner.substr(head.size(), banner.find(' ', head.size()) - head.size());
  EXPECT_EQ(coordinator::UserAgent().rfind("Taviro/" + version + " (", 0), 0u)
      << coordinator::UserAgent();
}

TEST(SignalNameTest, StopSignals) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace taviro::app
