#include "model/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace taviro::model {
namespace {

TEST(FormatDurationTest, Table) {
  struct Row {
    Duration d;
    const char* want;
  };
  const Row rows[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1001, "1.001\u00b5s"},
      {999999, "999.999\u00b5s"},
      {kMillisecond, "1ms"},
      {1234567, "1.234567ms"},
      {999999999, "999.999999ms"},
      {kSecond, "1s"},
      {30 * kSecond, "30s"},
      {kSecond + 1, "1.000000001s"},
      {59 * kSecond + 500 * kMillisecond, "59.5s"},
      {60 * kSecond, "1m0s"},
      {61 * kSecond, "1m1s"},
      {3600 * kSecond, "1h0m0s"},
      {3723 * kSecond + 500 * kMillisecond, "1h2m3.5s"},
      {100 * 3600 * kSecond, "100h0m0s"},
      {-1, "-1ns"},
      {-1500, "-1.5\u00b5s"},
      {-30 * kSecond, "-30s"},
      {-3723 * kSecond - 500 * kMillisecond, "-1h2m3.5s"},
      {std::numeric_limits<Duration>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<Duration>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.d);
    EXPECT_EQ(FormatDuration(row.d), row.want);
  }
}

TEST(FormatDurationTest, MicroSignIsU00B5) {
  // Not U+03BC GREEK SMALL LETTER MU.
  EXPECT_EQ(FormatDuration(2 * kMicrosecond), "2\xC2\xB5s");
}

}  // namespace
}  // namespace taviro::model
