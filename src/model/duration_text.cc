#include "model/duration_text.h"

#include <cstdint>

namespace taviro::model {
namespace {

// Writes the `prec` low decimal digits of `v` as a fraction ending at `end`, dropping
// trailing zeros (and the point when all are zero). Returns the new start and leaves
// the integer part in `*v`.
char* PutFraction(char* end, uint64_t* v, int prec) {
  char* w = end;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* PutInt(char* end, uint64_t v) {
  char* w = end;
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The magnitude as unsigned, so the most negative count has no overflow.
  const bool negative = d < 0;
  uint64_t u = static_cast<uint64_t>(d);
  if (negative) u = 0 - u;

  char buf[40];
  char* const end = buf + sizeof(buf);
  char* w = end;
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    } else if (u < static_cast<uint64_t>(kMicrosecond)) {
      *--w = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = PutFraction(w, &u, prec);
    w = PutInt(w, u);
  } else {
    *--w = 's';
    w = PutFraction(w, &u, 9);
    w = PutInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = PutInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = PutInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace taviro::model
