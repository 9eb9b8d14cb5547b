// RFC 3339 times from Coordinators (Modified members). Properties: the parser accepts
// exactly "YYYY-MM-DDTHH:MM:SS[.digits](Z|±HH:MM)" with every field in range, and the
// accepted time formats back to the same text, normalised (fraction cut to nine digits
// without trailing zeros, a zero offset as "Z").

#include <string>

#include "fuzz/fuzz_check.h"
#include "model/time_text.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Number(std::string_view t, size_t at, size_t width, int* value) {
  // A short text is refused here instead of being read past its end: "2026-03-0" fails at the day,
  // which needs ten characters.
  if (t.size() < at + width) return false;
  int v = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (!IsDigit(t[i])) return false;
    // With at most four digits the value stays below 10000, so no overflow.
    v = v * 10 + (t[i] - '0');
  }
  *value = v;
  return true;
}

int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // Gregorian rule: 1900 has 28 February days, 2000 has 29.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The normalised text when `t` is a valid RFC 3339 time, else empty.
std::string Reference(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The year check guards its own four characters; t.size() < 19 then guards every later fixed
  // index.
  if (!Number(t, 0, 4, &year) || t.size() < 19 || t[4] != '-' || !Number(t, 5, 2, &month) ||
      t[7] != '-' || !Number(t, 8, 2, &day) || t[10] != 'T' || !Number(t, 11, 2, &hour) ||
      t[13] != ':' || !Number(t, 14, 2, &minute) || t[16] != ':' || !Number(t, 17, 2, &second)) {
    return {};
  }
  std::string out(t.substr(0, 19));
  size_t i = 19;
  // A dot counts as a fraction only with a digit after it; a lone dot is left for the zone, which
  // then starts with '.' and is refused.
  if (i + 1 < t.size() && t[i] == '.' && IsDigit(t[i + 1])) {
    ++i;
    std::string fraction;
    while (i < t.size() && IsDigit(t[i])) {
      // Digits past the ninth are read but dropped, cut rather than rounded: ".1234567891" keeps
      // "123456789".
      if (fraction.size() < 9) fraction.push_back(t[i]);
      ++i;
    }
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
  }
  std::string_view zone = t.substr(i);
  if (zone == "Z") {
    out += "Z";
  } else {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Number(zone, 1, 2, &zh) ||
        zone[3] != ':' || !Number(zone, 4, 2, &zm) || zh > 23 || zm > 59) {
      return {};
    }
    // "+00:00" and "-00:00" both become "Z"; any other offset is kept as written.
    out += zh == 0 && zm == 0 ? std::string("Z") : std::string(zone);
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return {};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = taviro::fuzz::AsText(data, size);
  taviro::model::Time t;
  t.zone = "untouched";
  // The "untouched" zone makes any write by a failed parse visible in the comparison below.
  const taviro::model::Time before = t;
  const taviro::util::Status s = taviro::model::ParseRfc3339(text, &t);
  const std::string expected = Reference(text);
  // Acceptance must match the reference both ways: accepted exactly when the reference gives a
  // non-empty text.
  FUZZ_CHECK(s.ok() == !expected.empty());
  if (!s.ok()) {
    FUZZ_CHECK(t == before);
    FUZZ_CHECK(!s.message().empty());
    return 0;
  }
  FUZZ_CHECK(t.nanos >= 0 && t.nanos <= 999999999);
  std::string formatted;
  FUZZ_CHECK(taviro::model::FormatRfc3339(t, &formatted).ok());
  FUZZ_CHECK(formatted == expected);
  return 0;
}
