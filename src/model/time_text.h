#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace taviro::model {

// An instant with nanosecond resolution and the zone it is expressed in.
// The default value is the zero time: 0001-01-01 00:00:00 UTC.
struct Time {
  // Seconds since 1970-01-01 00:00:00 UTC; the zero time is kZeroUnixSeconds.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;         // 0..999999999
  int32_t utc_offset = 0;    // seconds east of UTC
  std::string zone = "UTC";  // abbreviation for display ("UTC", "CET", or "+0100" style);
                             // when empty, the display shows the "+0100" form

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // Same instant (zones may differ).
  bool SameInstant(const Time& o) const {
    return unix_seconds == o.unix_seconds && nanos == o.nanos;
  }
  bool operator==(const Time&) const = default;

  // The current wall-clock time in the local zone.
  static Time Now();
  // The given instant in the local zone.
  static Time FromUnixNanos(int64_t unix_nanos);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);
  // The same instant expressed in UTC (zone "UTC").
  Time InUtc() const;
  // Nanoseconds from `earlier` to this instant, saturating at the int64 range.
  int64_t NanosSince(const Time& earlier) const;
};

// RFC 3339 with up to nine fraction digits (trailing zeros dropped), "Z" for a zero
// offset. Fails for a year outside 0..9999.
util::Status FormatRfc3339(const Time& t, std::string* out);
// The same, appended to `*out`; on failure nothing is appended.
util::Status AppendRfc3339(const Time& t, std::string* out);
// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)". "Z" gives zone "UTC";
// an offset equal to the local one at that instant gets the local abbreviation; any
// other offset a zone named like "+0100". On failure `*out` is untouched and the
// status reads `parsing time "<text>" as "<layout>": cannot parse ...` (or names the
// field out of range).
util::Status ParseRfc3339(std::string_view text, Time* out);

// The display form of log lines: "2006-01-02 15:04:05.999999999 -0700 MST";
// the zero time shows as "0001-01-01 00:00:00 +0000 UTC".
std::string DisplayTime(const Time& t);

// IMF-fixdate, as "Sun, 06 Nov 1994 08:49:37 GMT", of the instant in UTC.
std::string FormatHttpDate(const Time& t);
// Strict IMF-fixdate; anything else (a numeric zone included) fails with a parser
// error text. The result is in UTC.
util::Status ParseHttpDate(std::string_view text, Time* out);

}  // namespace taviro::model
