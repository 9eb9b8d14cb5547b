// IMF-fixdate texts from Coordinators (Expires). Properties: the parser accepts exactly
// "Ddd, DD Mon YYYY HH:MM:SS GMT" with English names as written and every field in
// range (the day name is read, not checked against the date); the result is in UTC
// and formats back to the same text after the day name.

#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "model/time_text.h"

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int Index(std::string_view word, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (word == names[i]) return i;
  }
  return -1;
}

bool Number(std::string_view t, size_t at, size_t width, int* value) {
  int v = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  *value = v;
  return true;
}

bool Valid(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (t.size() != 29) return false;
  int day, year, hour, minute, second;
  const int month = Index(t.substr(8, 3), kMonths, 12) + 1;
  if (Index(t.substr(0, 3), kDays, 7) < 0 || t.substr(3, 2) != ", " || !Number(t, 5, 2, &day) ||
      t[7] != ' ' || month == 0 || t[11] != ' ' || !Number(t, 12, 4, &year) || t[16] != ' ' ||
      !Number(t, 17, 2, &hour) || t[19] != ':' || !Number(t, 20, 2, &minute) || t[22] != ':' ||
      !Number(t, 23, 2, &second) || t.substr(25) != " GMT") {
    return false;
  }
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int days = month == 2 && leap ? 29 : kMonthDays[month - 1];
  return day >= 1 && day <= days && hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = taviro::fuzz::AsText(data, size);
  taviro::model::Time t;
  t.zone = "untouched";
  const taviro::model::Time before = t;
  const taviro::util::Status s = taviro::model::ParseHttpDate(text, &t);
  FUZZ_CHECK(s.ok() == Valid(text));
  if (!s.ok()) {
    FUZZ_CHECK(t == before);
    FUZZ_CHECK(!s.message().empty());
    return 0;
  }
  FUZZ_CHECK(t.utc_offset == 0 && t.nanos == 0);
  const std::string formatted = taviro::model::FormatHttpDate(t);
  FUZZ_CHECK(formatted.size() == text.size());
  FUZZ_CHECK(std::string_view(formatted).substr(3) == text.substr(3));
  return 0;
}
