#include "tools/coordinator/refresh_spread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace taviro::coordinator_server {
namespace {

// IDs as a fleet gets them: time-based, made one after the other.
std::vector<model::Uuid> FleetIds(int n) {
  std::vector<model::Uuid> ids;
  for (int i = 0; i < n; ++i) ids.push_back(model::NewTimeUuid());
  return ids;
}

TEST(RefreshSpreadTest, StaysWithinATenthOfThePeriodAndIsStable) {
  const std::vector<model::Uuid> ids = FleetIds(2000);
  for (int refresh : {0, 1, 7, 60, 3600, 365 * 24 * 3600}) {
    SCOPED_TRACE(refresh);
    const int64_t reach = static_cast<int64_t>(refresh) * model::kSecond / 10;
    int64_t lowest = reach;
    int64_t highest = -reach;
    for (const model::Uuid& id : ids) {
      int64_t offset = RefreshSpreadNanos(id, refresh);
      ASSERT_GE(offset, -reach);
      ASSERT_LE(offset, reach);
      ASSERT_EQ(RefreshSpreadNanos(id, refresh), offset);
      lowest = std::min(lowest, offset);
      highest = std::max(highest, offset);
    }
    // The window is used from end to end, not just a corner of it.
    EXPECT_LE(lowest, -reach * 9 / 10);
    EXPECT_GE(highest, reach * 9 / 10);
  }
}

TEST(RefreshSpreadTest, AFleetsRefreshesFallEvenlyOverTheWindow) {
  // 20,000 subjects told "refresh 60" at the same moment: each second of the ±6 s window
  // gets about a twelfth of them, none a spike.
  const model::Time now = model::Time::FromUnixNanos(1'700'000'000 * model::kSecond);
  std::array<int, 12> per_second{};
  const int kFleet = 20000;
  for (const model::Uuid& id : FleetIds(kFleet)) {
    model::Time expires = SpreadExpiry(id, 60, now);
    int64_t second = expires.unix_seconds - (now.unix_seconds + 60 - 6);
    ASSERT_GE(second, 0);
    ASSERT_LE(second, 12);
    if (second < 12) ++per_second[static_cast<size_t>(second)];  // +6 s exactly is one ms
  }
  for (size_t i = 0; i < per_second.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(per_second[i], kFleet / 12 * 8 / 10);
    EXPECT_LT(per_second[i], kFleet / 12 * 12 / 10);
  }
}

TEST(RefreshSpreadTest, ExpiryIsNowPlusPeriodPlusOffset) {
  model::Uuid id = model::NewTimeUuid();
  const model::Time now = model::Time::FromUnixNanos(1'700'000'000 * model::kSecond + 250);
  model::Time expires = SpreadExpiry(id, 45, now);
  EXPECT_EQ(expires.unix_seconds * model::kSecond + expires.nanos,
            now.unix_seconds * model::kSecond + now.nanos + 45 * model::kSecond +
                RefreshSpreadNanos(id, 45));
}

}  // namespace
}  // namespace taviro::coordinator_server
