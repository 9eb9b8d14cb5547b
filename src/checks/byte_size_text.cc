#include "checks/byte_size_text.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

namespace taviro::checks {
namespace {

constexpr const char* kSiUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// Digits before the point of a value of at least 1, by comparison: a floating log10
// can land on the wrong side of a power of ten.
int IntegerDigits(double value) {
  int digits = 1;
  for (double bound = 10; value >= bound && digits < 400; bound *= 10) ++digits;
  return digits;
}

}  // namespace

std::string FormatFixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", value, decimals < 0 ? 0 : decimals);
}

std::string HumanReadableBytesSI(int64_t bytes, int sigdig) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  // floor(log2(bytes)) / 10 from the bit length: exact for every count up to INT64_MAX.
  const int log2 = std::bit_width(static_cast<uint64_t>(bytes)) - 1;
  const int unit = log2 / 10;  // 1..6
  const double of_unit = static_cast<double>(bytes) / std::ldexp(1.0, 10 * unit);
  const int decimals = std::max(0, sigdig - IntegerDigits(of_unit));
  return FormatFixed(of_unit, decimals) + kSiUnits[unit];
}

}  // namespace taviro::checks
