/*
 * Table-driven tests pin down what ParseThreshold accepts, the value and sign it produces, and the
 * exact refusal text for each rejected input. Each accepted row is checked for equality and for
 * sign bit. NaN rows are tested apart from the table because they cannot be compared with ==. Each
 * refused row is checked for the quoted message, which also fixes how util::Quote renders blanks,
 * control bytes, invalid UTF-8 and non-ASCII characters.
 */
#include "checks/thresholds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace taviro::checks {
namespace {

TEST(ParseThresholdTest, Accepted) {
  struct Row {
    std::string in;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows cover both ends of the double range: "4.9e-324" is the smallest subnormal and
  // "1.7976931348623157e308" is the largest finite value. "1e-400" shows that an underflow becomes
  // zero without an error. "56.000000000000000001" has more digits than a double holds, so it must
  // round to the nearest value, 56.
  const Row rows[] = {
      {"90", 90},
      {"87.5", 87.5},
      {"9e1", 90},
      {".5", 0.5},
      {"5.", 5},
      {"+5", 5},
      {"-5", -5},
      {"-.5e+1", -5},
      {"1E2", 100},
      {"1e-2", 0.01},
      {"007", 7},
      {"0", 0},
      {"-0", -0.0},
      {"1e-400", 0},           // too small: rounds toward zero, no error
      {"4.9e-324", 4.9e-324},  // the smallest subnormal
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"inf", inf},
      {"+Inf", inf},
      {"-INFINITY", -inf},
      {"InFiNiTy", inf},
      {"0.1", 0.1},
      {"56.000000000000000001", 56},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    // got starts at a value that no row expects, so a call that returns OK without writing *value
    // fails the EXPECT_EQ below.
    double got = -12345;
    util::Status s = ParseThreshold(row.in, &got);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(got, row.want);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so only this sign-bit check tells the "-0" row apart
    // from "0".
    EXPECT_EQ(std::signbit(got), std::signbit(row.want));
  }
  // NaN never compares equal to itself, so the table's EXPECT_EQ cannot check it; isnan is used
  // instead. Only the unsigned spellings are accepted, because "+nan" is refused.
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    SCOPED_TRACE(nan);
    double got = 0;
    ASSERT_TRUE(ParseThreshold(nan, &got).ok());
    EXPECT_TRUE(std::isnan(got));
  }
}

TEST(ParseThresholdTest, Refused) {
  struct Row {
    std::string in;
    std::string error;
  };
  const Row rows[] = {
      {"abc", R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {" 90", R"(strconv.ParseFloat: parsing " 90": invalid syntax)"},
      {"90 ", R"(strconv.ParseFloat: parsing "90 ": invalid syntax)"},
      {"\t90", R"(strconv.ParseFloat: parsing "\t90": invalid syntax)"},
      {"0x10", R"(strconv.ParseFloat: parsing "0x10": invalid syntax)"},
      {"0x1p-2", R"(strconv.ParseFloat: parsing "0x1p-2": invalid syntax)"},
      {"1_000", R"(strconv.ParseFloat: parsing "1_000": invalid syntax)"},
      {"1,5", R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"+", R"(strconv.ParseFloat: parsing "+": invalid syntax)"},
      {"e5", R"(strconv.ParseFloat: parsing "e5": invalid syntax)"},
      {"5e", R"(strconv.ParseFloat: parsing "5e": invalid syntax)"},
      {"5e+", R"(strconv.ParseFloat: parsing "5e+": invalid syntax)"},
      {"--5", R"(strconv.ParseFloat: parsing "--5": invalid syntax)"},
      {"5%", R"(strconv.ParseFloat: parsing "5%": invalid syntax)"},
      {"1.2.3", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"nana", R"(strconv.ParseFloat: parsing "nana": invalid syntax)"},
      {"90\n", R"(strconv.ParseFloat: parsing "90\n": invalid syntax)"},
      {"say \"x\\", R"(strconv.ParseFloat: parsing "say \"x\\": invalid syntax)"},
      {std::string("9\0", 2), R"(strconv.ParseFloat: parsing "9\x00": invalid syntax)"},
      {"\xff", R"(strconv.ParseFloat: parsing "\xff": invalid syntax)"},
      {"\xC2\xA0"
       "5",
       R"(strconv.ParseFloat: parsing "\u00a05": invalid syntax)"},
      {"\xEF\xBC\x95",
       "strconv.ParseFloat: parsing \"\xEF\xBC\x95\": invalid syntax"},  // fullwidth 5
      {"1e400", R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
      {"1.7976931348623159e308",
       R"(strconv.ParseFloat: parsing "1.7976931348623159e308": value out of range)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    // Only the status and its message are checked; whatever got holds after a refusal is not
    // asserted.
    double got = 42;
    util::Status s = ParseThreshold(row.in, &got);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), row.error);
  }
}

}  // namespace
}  // namespace taviro::checks
