/*
 * Tests HostSystem against a temporary root and against the real host. It covers reads under the
 * root with and without trailing slashes, errors that name the requested path, statfs figures and
 * the host name.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/test_temp_dir.h"

namespace taviro::platform {
namespace {

TEST(HostSystemTest, ReadsFilesUnderItsRoot) {
  TestTempDir root;
  // The string is 100004 bytes, which takes about 25 fills of ReadFile's 4096-byte buffer.
  std::string big(100000, 'x');  // many reads of the inner buffer
  big += "\nend";
  root.Write("/proc/meminfo", "MemTotal: 1 kB\n");
  root.Write("/proc/big", big);

  // All three spellings of the root strip down to the same prefix, so each must read the same
  // files.
  for (const std::string& r : {root.path(), root.path() + "/", root.path() + "//"}) {
    SCOPED_TRACE(r);
    HostSystem sys(r);
    std::string text;
    ASSERT_TRUE(sys.ReadFile("/proc/meminfo", &text).ok());
    EXPECT_EQ(text, "MemTotal: 1 kB\n");
    ASSERT_TRUE(sys.ReadFile("/proc/big", &text).ok());
    EXPECT_EQ(text, big);
  }
}

TEST(HostSystemTest, ReadErrorsNameTheRequestedPath) {
  TestTempDir root;
  root.Write("/proc/dir/file", "x");
  HostSystem sys(root.path());
  // The output is prefilled so the test can check that a failed read clears it.
  std::string text = "stale";

  util::Status s = sys.ReadFile("/proc/meminfo", &text);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "open /proc/meminfo: no such file or directory");
  EXPECT_EQ(text, "");

  // Opening a directory read-only succeeds, so here the failure comes from read, with EISDIR.
  s = sys.ReadFile("/proc/dir", &text);
  EXPECT_EQ(s.message(), "read /proc/dir: is a directory");
}

TEST(HostSystemTest, DefaultReadsTheRealKernelFiles) {
  std::string text;
  ASSERT_TRUE(System::Default().ReadFile("/proc/self/status", &text).ok());
  EXPECT_NE(text.find("Name:"), std::string::npos);
}

TEST(HostSystemTest, StatFs) {
  FsBlocks blocks;
  ASSERT_TRUE(System::Default().StatFs("/", &blocks).ok());
  EXPECT_GT(blocks.block_size, 0u);
  // Both free counts are parts of the total number of blocks.
  EXPECT_LE(blocks.available_blocks, blocks.blocks);
  EXPECT_LE(blocks.free_blocks, blocks.blocks);

  util::Status s = System::Default().StatFs("/no/such/path", &blocks);
  EXPECT_EQ(s.message(), "statfs /no/such/path: no such file or directory");
}

TEST(HostSystemTest, HostName) {
  std::string name;
  ASSERT_TRUE(System::Default().HostName(&name).ok());
  EXPECT_FALSE(name.empty());
}

}  // namespace
}  // namespace taviro::platform
