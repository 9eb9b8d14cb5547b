#include "checks/byte_size_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace taviro::checks {
namespace {

TEST(HumanReadableBytesSITest, Table) {
  struct Row {
    int64_t bytes;
    std::string want;
  };
  const Row rows[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.00KiB"},
      {1536, "1.50KiB"},
      {10239, "10.00KiB"},  // decimals chosen before rounding
      {10240, "10.0KiB"},
      {102400, "100KiB"},
      {1048575, "1024KiB"},
      {1048576, "1.00MiB"},
      {1610612736, "1.50GiB"},
      {21474836480, "20.0GiB"},
      {1099511627776, "1.00TiB"},
      // Beyond the basic table.
      {1, "1B"},
      {-1, "-1B"},
      {-5000, "-5000B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808B"},
      {1152, "1.12KiB"},  // 1.125: an exact tie rounds to even
      {1126, "1.10KiB"},
      {1047552, "1023KiB"},  // 1023 KiB: four digits, no decimals
      {int64_t{1} << 50, "1.00PiB"},
      {int64_t{1} << 60, "1.00EiB"},
      {std::numeric_limits<int64_t>::max(), "8.00EiB"},
      {10 * (int64_t{1} << 30), "10.0GiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(HumanReadableBytesSI(row.bytes, 3), row.want);
  }
  EXPECT_EQ(HumanReadableBytesSI(1536, 1), "2KiB");
  EXPECT_EQ(HumanReadableBytesSI(1536, 5), "1.5000KiB");
}

TEST(FormatFixedTest, RoundsCorrectlyAndNamesSpecialValues) {
  EXPECT_EQ(FormatFixed(25.0, 1), "25.0");
  EXPECT_EQ(FormatFixed(0.25, 1), "0.2");  // tie on the exact binary value: to even
  EXPECT_EQ(FormatFixed(0.35, 1), "0.3");  // 0.35 is stored a little below
  EXPECT_EQ(FormatFixed(99.95, 1), "100.0");
  EXPECT_EQ(FormatFixed(-0.04, 1), "-0.0");
  EXPECT_EQ(FormatFixed(std::nan(""), 1), "NaN");
  EXPECT_EQ(FormatFixed(-std::nan(""), 1), "NaN");
  EXPECT_EQ(FormatFixed(INFINITY, 1), "+Inf");
  EXPECT_EQ(FormatFixed(-INFINITY, 1), "-Inf");
}

}  // namespace
}  // namespace taviro::checks
