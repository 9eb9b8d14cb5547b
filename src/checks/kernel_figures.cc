#include "checks/kernel_figures.h"

#include <charconv>

namespace taviro::checks {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated field of `*s` (empty at the end), consumed from `*s`.
std::string_view NextField(std::string_view* s) {
  size_t i = 0;
  while (i < s->size() && IsBlank((*s)[i])) ++i;
  size_t j = i;
  while (j < s->size() && !IsBlank((*s)[j])) ++j;
  std::string_view field = s->substr(i, j - i);
  s->remove_prefix(j);
  return field;
}

// An unsigned decimal number: digits only, no sign, no overflow.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Calls `fn(line)` for every line of `text`, without its line end.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

uint64_t BlocksToKib(uint64_t count, uint64_t half_kib_per_block) {
  unsigned __int128 kib = static_cast<unsigned __int128>(count) * half_kib_per_block / 2;
  return kib > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(kib);
}

}  // namespace

MemoryFigures ParseMeminfo(std::string_view text) {
  MemoryFigures figures;
  ForEachLine(text, [&figures](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view label = line.substr(0, colon);
    uint64_t* target = label == "MemTotal"    ? &figures.mem_total
                       : label == "MemFree"   ? &figures.mem_free
                       : label == "SwapTotal" ? &figures.swap_total
                       : label == "SwapFree"  ? &figures.swap_free
                                              : nullptr;
    if (target == nullptr) return;
    std::string_view rest = line.substr(colon + 1);
    std::optional<uint64_t> kib = ParseUnsigned(NextField(&rest));
    *target = kib && *kib <= UINT64_MAX / 1024 ? *kib * 1024 : 0;
  });
  return figures;
}

std::optional<CpuCounters> ParseProcStat(std::string_view text) {
  std::optional<std::string_view> cpu_line;
  ForEachLine(text, [&cpu_line](std::string_view line) {
    if (!cpu_line && line.substr(0, 4) == "cpu ") cpu_line = line;
  });
  if (!cpu_line) return CpuCounters{};

  std::string_view rest = cpu_line->substr(4);
  uint64_t counters[8] = {};
  int count = 0;
  for (; count < 8; ++count) {
    std::string_view field = NextField(&rest);
    if (field.empty()) break;
    std::optional<uint64_t> value = ParseUnsigned(field);
    if (!value) return std::nullopt;
    counters[count] = *value;
  }
  if (count < 4) return std::nullopt;

  CpuCounters cpu;
  cpu.idle = counters[3];
  for (uint64_t c : counters) cpu.total += c;  // wraps like the kernel's own counters
  return cpu;
}

DiskFigures DiskFiguresFrom(const platform::FsBlocks& blocks) {
  const uint64_t half_kib_per_block = blocks.block_size / 512;
  DiskFigures disk;
  disk.total_kib = BlocksToKib(blocks.blocks, half_kib_per_block);
  disk.free_kib = BlocksToKib(blocks.free_blocks, half_kib_per_block);
  disk.available_kib = BlocksToKib(blocks.available_blocks, half_kib_per_block);
  disk.used_kib = disk.total_kib > disk.free_kib ? disk.total_kib - disk.free_kib : 0;
  return disk;
}

uint64_t DiskUsedPercent(const DiskFigures& disk) {
  const uint64_t used_mib = disk.used_kib / 1024;
  const uint64_t usable_mib = used_mib + disk.available_kib / 1024;  // < 2^55 each
  if (usable_mib == 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(used_mib) * 100;
  return static_cast<uint64_t>(scaled / usable_mib + (scaled % usable_mib != 0 ? 1 : 0));
}

}  // namespace taviro::checks
