/*
 * Checks that refusals under either cap take no place, and that WaitForNone ends with the last
 * Release.
 */
#include "tools/coordinator/connection_limiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace taviro::coordinator_server {
namespace {

using Verdict = ConnectionLimiter::Verdict;

TEST(ConnectionLimiterTest, CapsPerAddressAndInTotal) {
  ConnectionLimiter limiter(/*max_total=*/3, /*max_per_address=*/2);
  EXPECT_EQ(limiter.Acquire("10.0.0.1"), Verdict::kAccepted);
  EXPECT_EQ(limiter.Acquire("10.0.0.1"), Verdict::kAccepted);
  // This is the third connection from one address against a per-address cap of 2, refused while
  // the total is only 2 of 3.
  EXPECT_EQ(limiter.Acquire("10.0.0.1"), Verdict::kTooManyFromAddress);
  EXPECT_EQ(limiter.Acquire("10.0.0.2"), Verdict::kAccepted);
  // The total of 3 is reached, so the total check refuses the new address before its own count is
  // looked at.
  EXPECT_EQ(limiter.Acquire("10.0.0.3"), Verdict::kTooManyInTotal);
  EXPECT_EQ(limiter.open(), 3u);

  // A release frees a place for that address and in total; a refusal took none.
  limiter.Release("10.0.0.1");
  EXPECT_EQ(limiter.Acquire("10.0.0.3"), Verdict::kAccepted);
  // The address holds one of its two places, but the total is back at 3, so the total verdict
  // wins.
  EXPECT_EQ(limiter.Acquire("10.0.0.1"), Verdict::kTooManyInTotal);
  limiter.Release("10.0.0.2");
  EXPECT_EQ(limiter.Acquire("10.0.0.1"), Verdict::kAccepted);
}

TEST(ConnectionLimiterTest, WaitForNoneEndsWithTheLastRelease) {
  ConnectionLimiter limiter(8, 8);
  EXPECT_TRUE(limiter.WaitForNone(std::chrono::milliseconds(0)));
  ASSERT_EQ(limiter.Acquire("a"), Verdict::kAccepted);
  ASSERT_EQ(limiter.Acquire("b"), Verdict::kAccepted);
  // With two connections open, the 10 ms wait ends by timeout and returns false.
  EXPECT_FALSE(limiter.WaitForNone(std::chrono::milliseconds(10)));
  std::thread releaser([&] {
    limiter.Release("a");
    limiter.Release("b");
  });
  // This returns once the releaser's second Release brings the total to zero and notifies.
  EXPECT_TRUE(limiter.WaitForNone(std::chrono::seconds(30)));
  releaser.join();
  EXPECT_EQ(limiter.open(), 0u);
}

}  // namespace
}  // namespace taviro::coordinator_server
