// The /proc/meminfo reader on any text. Properties: the figures are exactly what an
// independent reading of the four labelled lines gives (the label is the whole text
// before the first colon, the value the first blank-separated field after it, an
// unsigned decimal count of kibibytes; anything else, or an overflow, reads as 0; a
// later line wins), and "used" never exceeds "total".

#include <cstdint>
#include <string>

#include "checks/kernel_figures.h"
#include "fuzz/fuzz_check.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

uint64_t Bytes(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && IsBlank(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !IsBlank(rest[j])) ++j;
  const std::string_view field = rest.substr(i, j - i);
  if (field.empty()) return 0;
  uint64_t kib = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (kib > (UINT64_MAX - digit) / 10) return 0;
    kib = kib * 10 + digit;
  }
  return kib > UINT64_MAX / 1024 ? 0 : kib * 1024;
}

taviro::checks::MemoryFigures Reference(std::string_view text) {
  taviro::checks::MemoryFigures m;
  size_t start = 0;
  std::string_view line;
  while (taviro::fuzz::NextLine(text, &start, &line)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view label = line.substr(0, colon);
    const uint64_t value = Bytes(line.substr(colon + 1));
    if (label == "MemTotal") m.mem_total = value;
    if (label == "MemFree") m.mem_free = value;
    if (label == "SwapTotal") m.swap_total = value;
    if (label == "SwapFree") m.swap_free = value;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = taviro::fuzz::AsText(data, size);
  const taviro::checks::MemoryFigures got = taviro::checks::ParseMeminfo(text);
  const taviro::checks::MemoryFigures want = Reference(text);
  FUZZ_CHECK(got.mem_total == want.mem_total);
  FUZZ_CHECK(got.mem_free == want.mem_free);
  FUZZ_CHECK(got.swap_total == want.swap_total);
  FUZZ_CHECK(got.swap_free == want.swap_free);
  FUZZ_CHECK(got.mem_used() <= got.mem_total);
  FUZZ_CHECK(got.swap_used() <= got.swap_total);
  return 0;
}
