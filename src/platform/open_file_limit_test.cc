/*
 * Checks that RaiseOpenFileLimit lifts a lowered soft limit back to the hard one, and that it
 * still succeeds when there is nothing left to raise.
 */
#include "platform/open_file_limit.h"

#include <gtest/gtest.h>

namespace taviro::platform {
namespace {

TEST(OpenFileLimitTest, SoftLimitRisesToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  const rlim_t hard = limit.rlim_max;
  // An unprivileged process may lower its own soft limit, so setting it to 256 gives the call
  // something to raise.
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  ASSERT_TRUE(RaiseOpenFileLimit().ok());
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);
  // Already at the hard limit: nothing to do.
  EXPECT_TRUE(RaiseOpenFileLimit().ok());
}

}  // namespace
}  // namespace taviro::platform
