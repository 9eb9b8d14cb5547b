/*
 * Converts Time values to and from three text forms: RFC 3339, the log display form and the HTTP
 * IMF-fixdate. Calendar fields come from its own day-count arithmetic in both directions, and the
 * C library's localtime_r supplies only the local offset and abbreviation at an instant. Parsers
 * walk a Scanner over the input element by element against a fixed layout, then pass the fields to
 * CivilToSeconds for range checks and conversion. Writers fill a small stack buffer with
 * fixed-width digits and append it to the output in one step.
 */
#include "model/time_text.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <limits>

#include "util/escape.h"

namespace taviro::model {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::string_view kRfc3339Layout = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kHttpDateLayout = "Mon, 02 Jan 2006 15:04:05 GMT";

// Rounds toward minus infinity: FloorDiv(-1, 86400) gives -1 where plain division gives 0, so
// instants before 1970 land on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, for any year; our own
// arithmetic so that years 1..9999 never depend on the C library's time_t range.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so the leap day ends a year, with January and February belonging to
  // the year before. As a check, 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Eras are 400-year cycles of 146097 days; negative years are floored so that yoe stays in
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
  int weekday;  // 0 = Sunday
};

// Inverts DaysFromCivil on local seconds. Floored days give a second of the day in 0..86399 even
// before 1970, and the day count is split into era, year of era and a March-based day of year
// before being mapped back to a January-based month and year.
Civil CivilFromSeconds(int64_t local_seconds) {
  const int64_t days = FloorDiv(local_seconds, kSecondsPerDay);
  const int64_t sod = local_seconds - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  // The remainder can be negative before 1970: day -5 gives (-1) % 7 = -1, which is corrected to
  // 6, a Saturday.
  const int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

// The wall-clock reading of `t` in its own zone, saturated for absurd values.
Civil LocalCivil(const Time& t) {
  int64_t local;
  // The sum can overflow only for extreme instants; it is then pinned to the int64 end in the
  // offset's direction, which yields a year far outside 0..9999.
  if (__builtin_add_overflow(t.unix_seconds, static_cast<int64_t>(t.utc_offset), &local)) {
    local = t.utc_offset > 0 ? std::numeric_limits<int64_t>::max()
                             : std::numeric_limits<int64_t>::min();
  }
  return CivilFromSeconds(local);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes by month - 1, so the month must already be in 1..12; CivilToSeconds checks the month
  // before the day for this reason.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The local zone's offset and abbreviation at an instant; false when the C library
// cannot say.
bool LocalZoneAt(int64_t unix_seconds, int32_t* offset, std::string* abbreviation) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // tm_gmtoff and tm_zone are not part of ISO C's struct tm; a null tm_zone gives an empty
  // abbreviation.
  if (localtime_r(&secs, &tm) == nullptr) return false;
  *offset = static_cast<int32_t>(tm.tm_gmtoff);
  abbreviation->assign(tm.tm_zone != nullptr ? tm.tm_zone : "");
  return true;
}

// "+0100" style: the display name of a zone known only by its offset.
std::string OffsetName(int32_t offset) {
  // Seconds below a whole minute are dropped: -19800 gives 330 minutes and "-0530".
  const char sign = offset < 0 ? '-' : '+';
  const int32_t minutes = std::abs(offset) / 60;
  return fmt::format("{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
}

Time InLocalZone(int64_t unix_seconds, int32_t nanos) {
  Time t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  // When the C library cannot place the instant, the value falls back to UTC instead of keeping a
  // partly filled zone.
  if (!LocalZoneAt(unix_seconds, &t.utc_offset, &t.zone)) {
    t.utc_offset = 0;
    t.zone = "UTC";
  }
  return t;
}

void PutDigits(char*& w, int64_t value, int width) {
  // Writes right to left, zero-padded, keeping the low `width` digits: 7 with width 2 gives "07".
  // The value must be nonnegative and the buffer must have room; `w` ends just past the digits.
  for (int i = width - 1; i >= 0; --i) {
    w[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  w += width;
}

// Appends "." and the fraction without trailing zeros; nothing for zero.
void PutFraction(char*& w, int32_t nanos) {
  // This check is needed, since the loop below never ends on 0.
  if (nanos == 0) return;
  int digits = 9;
  // Strips trailing zeros: 123456700 becomes 1234567 with 7 digits, written as ".1234567".
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  *w++ = '.';
  PutDigits(w, nanos, digits);
}

void AppendYear(std::string* out, int64_t year) {
  // Negative years get a minus sign and at least four digits, so year -1 reads "-0001"; years past
  // 9999 simply take more digits.
  if (year < 0) {
    fmt::format_to(std::back_inserter(*out), "-{:04d}", -year);
  } else {
    fmt::format_to(std::back_inserter(*out), "{:04d}", year);
  }
}

// Reads a text against a fixed layout, element by element, and words its failures
// as `parsing time "<text>" as "<layout>": cannot parse "<rest>" as "<element>"`.
class Scanner {
 public:
  // Holds only views: input and layout are kept for error texts and must outlive the scanner,
  // while rest_ shrinks as elements are consumed.
  Scanner(std::string_view input, std::string_view layout)
      : input_(input), layout_(layout), rest_(input) {}

  bool Literal(std::string_view literal) {
    // When rest_ is shorter than the literal, substr returns the shorter text and the compare
    // fails, without throwing.
    if (rest_.substr(0, literal.size()) != literal) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // Exactly `width` ASCII digits.
  bool Digits(int width, int* value) {
    // No sign or blank is accepted, so a short field such as the "9" of "9:30" fails here.
    if (rest_.size() < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *value = v;
    rest_.remove_prefix(width);
    return true;
  }

  // One of `count` names of three letters, exactly as written; `*index` is its place.
  bool Name(const char* const* names, int count, int* index) {
    // Names are tried in order and must match case exactly; since all are three letters, none is a
    // prefix of another.
    for (int i = 0; i < count; ++i) {
      if (Literal(names[i])) {
        *index = i;
        return true;
      }
    }
    return false;
  }

  // "15:04:05", the clock of every layout; a failure names the element that did not fit.
  util::Status Clock(int* hour, int* minute, int* second) {
    // Each failure is worded with rest_ at that point, so the error shows the text from the
    // failing element onward.
    if (!Digits(2, hour)) return CannotParse("15");
    if (!Literal(":")) return CannotParse(":");
    if (!Digits(2, minute)) return CannotParse("04");
    if (!Literal(":")) return CannotParse(":");
    if (!Digits(2, second)) return CannotParse("05");
    return util::Status::OK();
  }

  std::string_view rest() const { return rest_; }
  bool AtEnd() const { return rest_.empty(); }
  void Skip(size_t n) { rest_.remove_prefix(n); }

  // For example, empty input against the RFC 3339 layout gives: parsing time "" as
  // "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006".
  util::Status CannotParse(std::string_view element) const {
    return util::Status::Error(fmt::format("parsing time {} as {}: cannot parse {} as {}",
                                           util::Quote(input_), util::Quote(layout_),
                                           util::Quote(rest_), util::Quote(element)));
  }
  util::Status OutOfRange(std::string_view what) const {
    return util::Status::Error(
        fmt::format("parsing time {}: {} out of range", util::Quote(input_), what));
  }
  util::Status ExtraText() const {
    return util::Status::Error(
        fmt::format("parsing time {}: extra text: {}", util::Quote(input_), util::Quote(rest_)));
  }

 private:
  std::string_view input_;
  std::string_view layout_;
  std::string_view rest_;
};

// Checks the civil fields and turns them into seconds since 1970 as read on a UTC
// clock; `status` names the first field out of range.
bool CivilToSeconds(const Scanner& s, int64_t year, int month, int day, int hour, int minute,
                    int second, int64_t* seconds, util::Status* status) {
  // Hour, minute and second come from digit runs and cannot be negative, so only their upper
  // bounds are checked, and a second of 60 is refused. For example, 2015-02-29 fails the day check
  // because DaysIn gives 28.
  if (month < 1 || month > 12) {
    *status = s.OutOfRange("month");
    return false;
  }
  if (day < 1 || day > DaysIn(month, year)) {
    *status = s.OutOfRange("day");
    return false;
  }
  if (hour > 23) {
    *status = s.OutOfRange("hour");
    return false;
  }
  if (minute > 59) {
    *status = s.OutOfRange("minute");
    return false;
  }
  if (second > 59) {
    *status = s.OutOfRange("second");
    return false;
  }
  *seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return true;
}

// "-MM-DD<separator>HH:MM:SS" and the fraction: what follows the year in both the wire
// form and the display form.
void PutMonthToFraction(char*& w, const Civil& c, char separator, int32_t nanos) {
  *w++ = '-';
  PutDigits(w, c.month, 2);
  *w++ = '-';
  PutDigits(w, c.day, 2);
  *w++ = separator;
  PutDigits(w, c.hour, 2);
  *w++ = ':';
  PutDigits(w, c.minute, 2);
  *w++ = ':';
  PutDigits(w, c.second, 2);
  PutFraction(w, nanos);
}

}  // namespace

Time Time::Now() { return FromSystemClock(std::chrono::system_clock::now()); }

Time Time::FromUnixNanos(int64_t unix_nanos) {
  // Floored division keeps nanos in 0..999999999: -1 ns gives second -1 and 999999999 ns.
  const int64_t seconds = FloorDiv(unix_nanos, kNanosPerSecond);
  return InLocalZone(seconds, static_cast<int32_t>(unix_nanos - seconds * kNanosPerSecond));
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  // The count of nanoseconds since the clock's epoch is taken as Unix time; int64 nanoseconds
  // cover roughly the years 1677 to 2262.
  return FromUnixNanos(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count()));
}

Time Time::InUtc() const {
  Time t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.utc_offset = 0;
  t.zone = "UTC";
  return t;
}

int64_t Time::NanosSince(const Time& earlier) const {
  // The 128-bit arithmetic cannot overflow: from the zero time to the end of year 9999 is about
  // 2.5e20 ns, far past int64's 9.2e18, and the result is then pinned to the int64 range.
  const __int128 diff =
      (static_cast<__int128>(unix_seconds) - earlier.unix_seconds) * kNanosPerSecond +
      (nanos - earlier.nanos);
  if (diff > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (diff < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(diff);
}

util::Status AppendRfc3339(const Time& t, std::string* out) {
  const Civil c = LocalCivil(t);
  // Uses the year in the value's own zone, so 9999-12-31T23:59:59Z held at +01:00 is year 10000
  // and fails; nothing has been appended yet.
  if (c.year < 0 || c.year > 9999) {
    return util::Status::Error("time: year outside of range [0,9999]");
  }
  // There is room enough: 4 year digits, 15 for -MM-DDTHH:MM:SS, up to 10 for the fraction and 6
  // for the offset make 35.
  char buf[40];
  char* w = buf;
  PutDigits(w, c.year, 4);
  PutMonthToFraction(w, c, 'T', t.nanos);
  if (t.utc_offset == 0) {
    *w++ = 'Z';
  } else {
    // The offset is written in whole minutes, and any leftover seconds are dropped.
    const int32_t minutes = std::abs(t.utc_offset) / 60;
    *w++ = t.utc_offset < 0 ? '-' : '+';
    PutDigits(w, minutes / 60, 2);
    *w++ = ':';
    PutDigits(w, minutes % 60, 2);
  }
  out->append(buf, w);
  return util::Status::OK();
}

util::Status FormatRfc3339(const Time& t, std::string* out) {
  // Formats into a local text so that `*out` keeps its value on failure.
  std::string text;
  util::Status s = AppendRfc3339(t, &text);
  if (s.ok()) *out = std::move(text);
  return s;
}

util::Status ParseRfc3339(std::string_view text, Time* out) {
  Scanner s(text, kRfc3339Layout);
  int year, month, day, hour, minute, second;
  // Exactly four digits, so neither a sign nor a five-digit year is read.
  if (!s.Digits(4, &year)) return s.CannotParse("2006");
  if (!s.Literal("-")) return s.CannotParse("-");
  if (!s.Digits(2, &month)) return s.CannotParse("01");
  if (!s.Literal("-")) return s.CannotParse("-");
  if (!s.Digits(2, &day)) return s.CannotParse("02");
  if (!s.Literal("T")) return s.CannotParse("T");
  if (util::Status clock = s.Clock(&hour, &minute, &second); !clock.ok()) return clock;

  // An optional fraction of one or more digits; digits past the ninth are dropped.
  int32_t nanos = 0;
  // The fraction is taken only when a digit follows the dot; "00.Z" leaves ".Z" unread, and that
  // later fails as "Z07:00".
  if (s.rest().size() >= 2 && s.rest()[0] == '.' && s.rest()[1] >= '0' && s.rest()[1] <= '9') {
    s.Skip(1);
    int digits = 0;
    while (!s.AtEnd() && s.rest()[0] >= '0' && s.rest()[0] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s.rest()[0] - '0');
        ++digits;
      }
      s.Skip(1);
    }
    // Scales to nanoseconds: ".5" gives 5, then eight multiplications by ten give 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  bool utc = false;
  int32_t offset = 0;
  if (s.Literal("Z")) {
    utc = true;
  } else {
    const char sign = s.AtEnd() ? '\0' : s.rest()[0];
    int zh, zm;
    if (sign != '+' && sign != '-') return s.CannotParse("Z07:00");
    // Reads the offset on a copy, so a malformed offset is reported with the text from its sign,
    // as "+0100", and the main scanner moves only on success.
    Scanner zone = s;
    zone.Skip(1);
    if (!zone.Digits(2, &zh) || !zone.Literal(":") || !zone.Digits(2, &zm)) {
      return s.CannotParse("Z07:00");
    }
    if (zh > 23 || zm > 59) return s.OutOfRange("time zone offset");
    s = zone;
    offset = (zh * 3600 + zm * 60) * (sign == '-' ? -1 : 1);
  }
  // Layout is checked before field ranges, so trailing text is reported ahead of a bad month.
  if (!s.AtEnd()) return s.ExtraText();

  int64_t wall;
  util::Status status;
  if (!CivilToSeconds(s, year, month, day, hour, minute, second, &wall, &status)) return status;

  Time t;
  // The wall clock is converted as if it were UTC and then shifted: 10:30 at +01:00 becomes 09:30
  // UTC.
  t.unix_seconds = wall - offset;
  t.nanos = nanos;
  if (utc) {
    t.utc_offset = 0;
    t.zone = "UTC";
  } else {
    int32_t local_offset;
    std::string local_name;
    // The value takes the local abbreviation only when its offset matches the local one at that
    // very instant, so +01:00 in a CEST summer gets "+0100", and an explicit +00:00 gets "+0000"
    // instead of "UTC".
    if (LocalZoneAt(t.unix_seconds, &local_offset, &local_name) && local_offset == offset) {
      t.zone = std::move(local_name);
    } else {
      t.zone = OffsetName(offset);
    }
    t.utc_offset = offset;
  }
  *out = std::move(t);
  return util::Status::OK();
}

std::string DisplayTime(const Time& t) {
  const Civil c = LocalCivil(t);
  std::string out;
  out.reserve(48);
  // Uses AppendYear because the display form has no year limit and must handle negative years.
  AppendYear(&out, c.year);
  char buf[40];
  char* w = buf;
  // The 40-byte buffer holds the 15 characters from the month through the seconds, up to 10 for
  // the fraction, and the blank.
  PutMonthToFraction(w, c, ' ', t.nanos);
  *w++ = ' ';
  out.append(buf, w);
  const std::string offset = OffsetName(t.utc_offset);
  out += offset;
  out += ' ';
  // An empty zone name is replaced by the offset, so the form always has four fields.
  out += t.zone.empty() ? offset : t.zone;
  return out;
}

std::string FormatHttpDate(const Time& t) {
  // Works from unix_seconds alone, so the offset and zone are ignored, the text is in UTC and the
  // fraction is dropped.
  const Civil c = CivilFromSeconds(t.unix_seconds);
  std::string out;
  out.reserve(29);
  out += kDayNames[c.weekday];
  fmt::format_to(std::back_inserter(out), ", {:02d} {} ", c.day, kMonthNames[c.month - 1]);
  AppendYear(&out, c.year);
  fmt::format_to(std::back_inserter(out), " {:02d}:{:02d}:{:02d} GMT", c.hour, c.minute, c.second);
  return out;
}

util::Status ParseHttpDate(std::string_view text, Time* out) {
  Scanner s(text, kHttpDateLayout);
  int weekday, day, month, year, hour, minute, second;
  if (!s.Name(kDayNames, 7, &weekday)) return s.CannotParse("Mon");
  if (!s.Literal(", ")) return s.CannotParse(", ");
  if (!s.Digits(2, &day)) return s.CannotParse("02");
  if (!s.Literal(" ")) return s.CannotParse(" ");
  if (!s.Name(kMonthNames, 12, &month)) return s.CannotParse("Jan");
  if (!s.Literal(" ")) return s.CannotParse(" ");
  if (!s.Digits(4, &year)) return s.CannotParse("2006");
  if (!s.Literal(" ")) return s.CannotParse(" ");
  if (util::Status clock = s.Clock(&hour, &minute, &second); !clock.ok()) return clock;
  if (!s.Literal(" GMT")) return s.CannotParse(" GMT");
  if (!s.AtEnd()) return s.ExtraText();

  int64_t seconds;
  util::Status status;
  // Name gives a month index of 0..11, hence the +1.
  if (!CivilToSeconds(s, year, month + 1, day, hour, minute, second, &seconds, &status)) {
    return status;
  }
  // The day name is only read, as HTTP dates are in practice; it is not checked
  // against the date.
  Time t;
  // nanos and utc_offset keep their zero defaults, so the result is a whole second in UTC.
  t.unix_seconds = seconds;
  t.zone = "UTC";
  *out = std::move(t);
  return util::Status::OK();
}

}  // namespace taviro::model
