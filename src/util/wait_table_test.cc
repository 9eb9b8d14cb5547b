/*
 * Checks that FitWaitTable grows the table to a power of two that covers the thread count, and
 * never shrinks it. The test is skipped where the kernel gives the process no table.
 */
#include "util/wait_table.h"

#include <gtest/gtest.h>

#include <bit>

namespace taviro::util {
namespace {

TEST(WaitTableTest, GrowsToAPowerOfTwoAboveTheThreadsAndNeverShrinks) {
  FitWaitTable(10);  // below any growth: nothing asked of the kernel
  FitWaitTable(300);
  const size_t slots = WaitTableSlots();
  if (slots == 0) GTEST_SKIP() << "this kernel gives the process no wait table of its own";
  EXPECT_GE(slots, 300u);
  EXPECT_TRUE(std::has_single_bit(slots));
  FitWaitTable(100);
  EXPECT_EQ(WaitTableSlots(), slots);
  FitWaitTable(slots + 1);
  EXPECT_EQ(WaitTableSlots(), 2 * slots);
}

}  // namespace
}  // namespace taviro::util
