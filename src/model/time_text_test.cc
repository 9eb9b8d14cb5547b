/*
 * Tests the time text conversions with the C library's local zone pinned to a fixed rule, so zone
 * lookups come out the same on any machine. Table tests cover RFC 3339 formatting and its year
 * limits, parsing with its zone naming and exact error texts, the log display form, local zones of
 * instants, NanosSince saturation, and HTTP dates. Failing calls are also checked to leave their
 * output unchanged.
 */
#include "model/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace taviro::model {
namespace {

// Runs a test with the local zone set to Central European time by a POSIX rule, so
// results do not depend on the machine or on installed zone files.
class TimeTextTest : public ::testing::Test {
 protected:
  // Saves the prior TZ, or notes that it is absent, before overwriting it, and tzset makes the C
  // library reread it. The POSIX rule means CET one hour east of UTC, with CEST from the last
  // Sunday of March to the last Sunday of October at 03:00.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  // Restores the saved TZ, or removes it when there was none, and calls tzset so the C library
  // drops the test rule.
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at SetUp.
  std::optional<std::string> saved_tz_;
};

// 2016-11-16 09:30:00 UTC.
constexpr int64_t kNov16 = 1479288600;

// Builds a Time field by field without checking that offset and zone agree, so tests can pass any
// pairing.
Time At(int64_t seconds, int32_t nanos, int32_t offset, std::string zone) {
  Time t;
  t.unix_seconds = seconds;
  t.nanos = nanos;
  t.utc_offset = offset;
  t.zone = std::move(zone);
  return t;
}

TEST_F(TimeTextTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(DisplayTime(zero), "0001-01-01 00:00:00 +0000 UTC");
  std::string text;
  ASSERT_TRUE(FormatRfc3339(zero, &text).ok());
  EXPECT_EQ(text, "0001-01-01T00:00:00Z");
}

TEST_F(TimeTextTest, FormatRfc3339Table) {
  struct Row {
    Time t;
    const char* want;
  };
  // Rows cover a fraction with trailing zeros dropped, a one-nanosecond fraction, a negative
  // half-hour offset with an empty zone, a leap day, and both ends of the allowed year range.
  const Row rows[] = {
      {At(kNov16, 123456700, 3600, "CET"), "2016-11-16T10:30:00.1234567+01:00"},
      {At(kNov16, 0, 3600, "CET"), "2016-11-16T10:30:00+01:00"},
      {At(kNov16, 0, 0, "UTC"), "2016-11-16T09:30:00Z"},
      {At(kNov16, 1, 0, "UTC"), "2016-11-16T09:30:00.000000001Z"},
      {At(kNov16, 500000000, -(5 * 3600 + 30 * 60), ""), "2016-11-16T04:00:00.5-05:30"},
      {At(951782400, 0, 0, "UTC"), "2000-02-29T00:00:00Z"},
      // The year is the one in the value's own zone.
      {At(253402300799, 0, 0, "UTC"), "9999-12-31T23:59:59Z"},
      {At(-62167219200, 0, 0, "UTC"), "0000-01-01T00:00:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    std::string text;
    ASSERT_TRUE(FormatRfc3339(row.t, &text).ok());
    EXPECT_EQ(text, row.want);
  }
}

TEST_F(TimeTextTest, FormatRfc3339FailsOutsideYearsZeroTo9999) {
  // Each row lies just outside years 0..9999 in its own zone; the second row is within 9999 in UTC
  // but in 10000 at +01:00.
  const Time rows[] = {
      At(253402300800, 0, 0, "UTC"),       // 10000-01-01T00:00:00Z
      At(253402300799, 0, 3600, "+0100"),  // 10000-01-01T00:59:59+01:00
      At(-62167219201, 0, 0, "UTC"),       // year -1
  };
  for (const Time& t : rows) {
    SCOPED_TRACE(t.unix_seconds);
    // Pre-filled outputs show that a failure neither assigns nor appends.
    std::string text = "kept";
    util::Status s = FormatRfc3339(t, &text);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "time: year outside of range [0,9999]");
    EXPECT_EQ(text, "kept");
    std::string appended = "x";
    EXPECT_FALSE(AppendRfc3339(t, &appended).ok());
    EXPECT_EQ(appended, "x");
  }
}

TEST_F(TimeTextTest, ParseRfc3339Zones) {
  struct Row {
    const char* text;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    const char* zone;
  };
  // The expected seconds follow from the offset: "2016-07-01T12:00:00+02:00" is 10:00 UTC,
  // 1467367200, when the local zone is CEST at +7200.
  const Row rows[] = {
      {"2016-11-16T09:30:00Z", kNov16, 0, 0, "UTC"},
      // The local offset at that instant gives the local abbreviation.
      {"2016-11-16T10:30:00.1234567+01:00", kNov16, 123456700, 3600, "CET"},
      {"2016-07-01T12:00:00+02:00", 1467367200, 0, 7200, "CEST"},
      // An offset that is not the local one at that instant: a zone named by it.
      {"2016-07-01T11:00:00+01:00", 1467367200, 0, 3600, "+0100"},
      {"2016-11-16T04:00:00-05:30", kNov16, 0, -19800, "-0530"},
      {"2016-11-16T09:30:00+00:00", kNov16, 0, 0, "+0000"},
      {"2016-11-16T09:30:00.5Z", kNov16, 500000000, 0, "UTC"},
      // Digits past the ninth are dropped.
      {"2016-11-16T09:30:00.1234567891Z", kNov16, 123456789, 0, "UTC"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0, "UTC"},
      {"2000-02-29T23:59:59Z", 951868799, 0, 0, "UTC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Time t;
    util::Status s = ParseRfc3339(row.text, &t);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(t.unix_seconds, row.seconds);
    EXPECT_EQ(t.nanos, row.nanos);
    EXPECT_EQ(t.utc_offset, row.offset);
    EXPECT_EQ(t.zone, row.zone);
    // And back to the same text, for texts already in canonical form.
    std::string text;
    ASSERT_TRUE(FormatRfc3339(t, &text).ok());
    // The round trip is skipped for "+00:00", which formats as "Z", and for the ten-digit
    // fraction, whose tenth digit is dropped.
    if (std::string(row.text).find("+00:00") == std::string::npos &&
        std::string(row.text).find("1234567891") == std::string::npos) {
      EXPECT_EQ(text, row.text);
    }
  }
}

TEST_F(TimeTextTest, ParseRfc3339RefusesOtherForms) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"", "parsing time \"\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"2006\""},
      {"2016-11-16 09:30:00Z",
       "parsing time \"2016-11-16 09:30:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\" 09:30:00Z\" as \"T\""},
      {"2016-11-16T09:30:00",
       "parsing time \"2016-11-16T09:30:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\" as \"Z07:00\""},
      {"2016-11-16T09:30:00+0100",
       "parsing time \"2016-11-16T09:30:00+0100\" as \"2006-01-02T15:04:05Z07:00\": cannot "
       "parse \"+0100\" as \"Z07:00\""},
      {"2016-11-16T09:30:00Zjunk",
       "parsing time \"2016-11-16T09:30:00Zjunk\": extra text: \"junk\""},
      {"2016-13-16T09:30:00Z", "parsing time \"2016-13-16T09:30:00Z\": month out of range"},
      {"2015-02-29T09:30:00Z", "parsing time \"2015-02-29T09:30:00Z\": day out of range"},
      {"2016-11-16T24:00:00Z", "parsing time \"2016-11-16T24:00:00Z\": hour out of range"},
      {"2016-11-16T09:60:00Z", "parsing time \"2016-11-16T09:60:00Z\": minute out of range"},
      {"2016-11-16T09:30:60Z", "parsing time \"2016-11-16T09:30:60Z\": second out of range"},
      {"2016-11-16T09:30:00+24:00",
       "parsing time \"2016-11-16T09:30:00+24:00\": time zone offset out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // A nonzero starting value lets the final check show that a failed parse leaves it as it was.
    Time t = At(kNov16, 0, 0, "UTC");
    const Time before = t;
    util::Status s = ParseRfc3339(row.text, &t);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), row.error);
    EXPECT_EQ(t, before);
  }
  // Further forms that are refused; their texts follow the same pattern.
  const char* others[] = {
      "2016-11-16t09:30:00Z",   "2016-11-16T09:30:00z",     "16-11-16T09:30:00Z",
      "2016-1-16T09:30:00Z",    "2016-11-16T9:30:00Z",      "2016-11-16T09:30:00.Z",
      "2016-11-16T09:30:00,5Z", " 2016-11-16T09:30:00Z",    "2016-11-16T09:30:00Z ",
      "2016-11-16T09:30:00+01", "2016-11-16T09:30:00+01:0", "+2016-11-16T09:30:00Z",
  };
  // For these texts only one thing is checked: the message must carry the quoted input.
  for (const char* text : others) {
    SCOPED_TRACE(text);
    Time t;
    util::Status s = ParseRfc3339(text, &t);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(std::string("parsing time \"") + text), std::string::npos)
        << s.message();
  }
}

TEST_F(TimeTextTest, DisplayForm) {
  struct Row {
    Time t;
    const char* want;
  };
  // Rows expect the fraction with trailing zeros dropped and the offset in place of the zone when
  // the name is empty.
  const Row rows[] = {
      {At(kNov16, 123000000, 3600, "CET"), "2016-11-16 10:30:00.123 +0100 CET"},
      {At(kNov16, 0, 3600, "CET"), "2016-11-16 10:30:00 +0100 CET"},
      {At(kNov16, 1, 0, "UTC"), "2016-11-16 09:30:00.000000001 +0000 UTC"},
      {At(kNov16, 0, -19800, "-0530"), "2016-11-16 04:00:00 -0530 -0530"},
      // A zone without a name shows its offset in its place.
      {At(kNov16, 0, 3600, ""), "2016-11-16 10:30:00 +0100 +0100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(DisplayTime(row.t), row.want);
  }
}

TEST_F(TimeTextTest, LocalZoneOfNowAndOfInstants) {
  // kNov16 falls in winter, so the fixture's rule gives CET at +3600, and the display shows 10:30
  // local time.
  const Time winter = Time::FromUnixNanos(kNov16 * 1000000000LL + 5);
  EXPECT_EQ(winter.unix_seconds, kNov16);
  EXPECT_EQ(winter.nanos, 5);
  EXPECT_EQ(winter.utc_offset, 3600);
  EXPECT_EQ(winter.zone, "CET");
  EXPECT_EQ(DisplayTime(winter), "2016-11-16 10:30:00.000000005 +0100 CET");

  const Time summer = Time::FromUnixNanos(1467367200LL * 1000000000LL);
  EXPECT_EQ(summer.utc_offset, 7200);
  EXPECT_EQ(summer.zone, "CEST");

  // One nanosecond before 1970 is second -1 plus 999999999 ns, not second 0 with a negative
  // fraction.
  const Time before_epoch = Time::FromUnixNanos(-1);
  EXPECT_EQ(before_epoch.unix_seconds, -1);
  EXPECT_EQ(before_epoch.nanos, 999999999);

  const Time now = Time::Now();
  // Now takes whichever of the two zones the current date falls in.
  EXPECT_TRUE(now.zone == "CET" || now.zone == "CEST") << now.zone;
  const Time utc = now.InUtc();
  EXPECT_TRUE(utc.SameInstant(now));
  EXPECT_EQ(utc.zone, "UTC");
  EXPECT_EQ(utc.utc_offset, 0);
}

TEST_F(TimeTextTest, NanosSinceSaturates) {
  const Time a = At(kNov16, 500, 0, "UTC");
  const Time b = At(kNov16 + 2, 100, 3600, "CET");
  // Zones are ignored: the difference is 2 s less 400 ns in both directions, and its sign follows
  // the order.
  EXPECT_EQ(b.NanosSince(a), 2 * 1000000000LL - 400);
  EXPECT_EQ(a.NanosSince(b), -(2 * 1000000000LL - 400));
  const Time zero;
  // From the zero time to 2016 is about 6.4e19 ns, past int64's range, so the result saturates;
  // the same holds toward year 9999 in the other direction.
  EXPECT_EQ(zero.NanosSince(b), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(At(253402300799, 0, 0, "UTC").NanosSince(zero), std::numeric_limits<int64_t>::max());
}

TEST_F(TimeTextTest, HttpDateFormat) {
  // 784111777 seconds is 1994-11-06 08:49:37 UTC, a Sunday.
  EXPECT_EQ(FormatHttpDate(At(784111777, 0, 0, "UTC")), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Always written in UTC, whatever the value's zone; the fraction is dropped.
  EXPECT_EQ(FormatHttpDate(At(kNov16, 999999999, 3600, "CET")), "Wed, 16 Nov 2016 09:30:00 GMT");
  EXPECT_EQ(FormatHttpDate(Time()), "Mon, 01 Jan 0001 00:00:00 GMT");
}

TEST_F(TimeTextTest, HttpDateParse) {
  Time t;
  util::Status s = ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", &t);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(t.unix_seconds, 784111777);
  EXPECT_EQ(t.nanos, 0);
  EXPECT_EQ(t.utc_offset, 0);
  EXPECT_EQ(t.zone, "UTC");

  // Round trip of the format.
  const Time now = Time::Now();
  // Only seconds are compared, because the HTTP form drops the fraction.
  ASSERT_TRUE(ParseHttpDate(FormatHttpDate(now), &t).ok());
  EXPECT_EQ(t.unix_seconds, now.unix_seconds);
}

TEST_F(TimeTextTest, HttpDateParseRefusesOtherForms) {
  struct Row {
    const char* text;
    const char* error;  // empty: only that the text is quoted
  };
  const Row rows[] = {
      {"", "parsing time \"\" as \"Mon, 02 Jan 2006 15:04:05 GMT\": cannot parse \"\" as \"Mon\""},
      {"Sun, 06 Nov 1994 08:49:37 +0000",
       "parsing time \"Sun, 06 Nov 1994 08:49:37 +0000\" as \"Mon, 02 Jan 2006 15:04:05 GMT\": "
       "cannot parse \" +0000\" as \" GMT\""},
      {"Sunday, 06-Nov-94 08:49:37 GMT", ""},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", ""},        // asctime
      {"Sun,  06 Nov 1994 08:49:37 GMT", ""},  // extra blank
      {"Sun, 6 Nov 1994 08:49:37 GMT", ""},
      {"Sun, 06 nov 1994 08:49:37 GMT", ""},
      {"sun, 06 Nov 1994 08:49:37 GMT", ""},
      {"Sun, 06 Nov 94 08:49:37 GMT", ""},
      {"Sun, 06 Nov 1994 08:49:37 UTC", ""},
      {"Sun, 06 Nov 1994 08:49:37 gmt", ""},
      {"Sun, 06 Nov 1994 08:49:37 GMT ",
       "parsing time \"Sun, 06 Nov 1994 08:49:37 GMT \": extra text: \" \""},
      {"Sun, 31 Nov 1994 08:49:37 GMT",
       "parsing time \"Sun, 31 Nov 1994 08:49:37 GMT\": day out of range"},
      {"Sun, 06 Nov 1994 25:49:37 GMT",
       "parsing time \"Sun, 06 Nov 1994 25:49:37 GMT\": hour out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Time t = At(kNov16, 0, 0, "UTC");
    const Time before = t;
    util::Status s = ParseHttpDate(row.text, &t);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(t, before);
    // An empty expected text means that only the start of the message, with the quoted input, is
    // checked.
    if (*row.error != '\0') {
      EXPECT_EQ(s.message(), row.error);
    } else {
      EXPECT_EQ(s.message().rfind(std::string("parsing time \"") + row.text + "\"", 0), 0u)
          << s.message();
    }
  }
}

}  // namespace
}  // namespace taviro::model
