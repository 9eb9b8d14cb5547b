// The /proc/stat reader on any text. Properties: the counters are exactly what an
// independent reading of the first "cpu " line gives: its first eight blank-separated
// fields, each an unsigned decimal number that fits 64 bits, at least four of them;
// later fields are ignored; no such line reads as all zero; anything else is refused.

#include <cstdint>
#include <optional>
#include <string>

#include "checks/kernel_figures.h"
#include "fuzz/fuzz_check.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<uint64_t> Number(std::string_view field) {
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

struct Expected {
  bool readable = true;
  uint64_t idle = 0, total = 0;
};

Expected Reference(std::string_view text) {
  Expected e;
  size_t start = 0;
  std::string_view line;
  while (taviro::fuzz::NextLine(text, &start, &line)) {
    if (line.substr(0, 4) != "cpu ") continue;
    std::string_view rest = line.substr(4);
    int count = 0;
    while (count < 8) {
      size_t i = 0;
      while (i < rest.size() && IsBlank(rest[i])) ++i;
      size_t j = i;
      while (j < rest.size() && !IsBlank(rest[j])) ++j;
      if (j == i) break;
      const std::optional<uint64_t> v = Number(rest.substr(i, j - i));
      if (!v) return Expected{false};
      rest.remove_prefix(j);
      if (count == 3) e.idle = *v;
      e.total += *v;
      ++count;
    }
    if (count < 4) return Expected{false};
    return e;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = taviro::fuzz::AsText(data, size);
  const std::optional<taviro::checks::CpuCounters> got = taviro::checks::ParseProcStat(text);
  const Expected want = Reference(text);
  FUZZ_CHECK(got.has_value() == want.readable);
  if (got) {
    FUZZ_CHECK(got->idle == want.idle);
    FUZZ_CHECK(got->total == want.total);
  }
  return 0;
}
