#include "checks/kernel_figures.h"

#include <gtest/gtest.h>

#include <string>

namespace taviro::checks {
namespace {

TEST(ParseMeminfoTest, Table) {
  struct Row {
    std::string text;
    MemoryFigures want;
  };
  const Row rows[] = {
      {"MemTotal:       16384000 kB\nMemFree:         4096000 kB\nMemAvailable:   9000000 kB\n"
       "Buffers:          100 kB\nSwapCached:        0 kB\nSwapTotal:       2097152 kB\n"
       "SwapFree:        1048576 kB\n",
       {16384000ull * 1024, 4096000ull * 1024, 2097152ull * 1024, 1048576ull * 1024}},
      {"", {}},
      {"MemTotal:5\nMemFree:\t2 kB", {5 * 1024, 2 * 1024, 0, 0}},  // no line end at the end
      {"MemTotal: abc kB\nMemFree: -1 kB\nSwapTotal: 1.5 kB\nSwapFree: +3 kB\n", {}},
      {" MemTotal: 5 kB\nMemTotalX: 5 kB\nmemtotal: 5 kB\nMemTotal 5 kB\n", {}},
      {"MemTotal: 18446744073709551616 kB\n", {}},  // above 64 bits
      {"MemTotal: 18014398509481984 kB\n", {}},     // 2^54 KiB: no byte count
      {"MemTotal: 18014398509481983 kB\n", {18014398509481983ull * 1024, 0, 0, 0}},
      {"MemTotal: 7 kB extra\r\nSwapTotal:\n", {7 * 1024, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    MemoryFigures got = ParseMeminfo(row.text);
    EXPECT_EQ(got.mem_total, row.want.mem_total);
    EXPECT_EQ(got.mem_free, row.want.mem_free);
    EXPECT_EQ(got.swap_total, row.want.swap_total);
    EXPECT_EQ(got.swap_free, row.want.swap_free);
  }
  MemoryFigures odd{1024, 4096, 0, 1024};  // free above total: no wrap-around
  EXPECT_EQ(odd.mem_used(), 0u);
  EXPECT_EQ(odd.swap_used(), 0u);
}

TEST(ParseProcStatTest, Table) {
  struct Row {
    std::string text;
    bool readable;
    uint64_t idle, total;
  };
  const Row rows[] = {
      {"cpu  100 20 30 750 50 10 20 20 99 99\ncpu0 1 2 3 4 5 6 7 8\n", true, 750, 1000},
      {"cpu  1 2 3 4\n", true, 4, 10},  // older kernels: missing counters are 0
      {"cpu  1 2 3 4 5 6 7\n", true, 4, 28},
      {"cpu  1 2 3\n", false, 0, 0},  // too few to know the idle time
      {"cpu\n", true, 0, 0},          // no "cpu " line at all: zero counters
      {"cpu \n", false, 0, 0},
      {"cpu  1 2 x 4 5 6 7 8\n", false, 0, 0},
      {"cpu  1 2 3 -4 5 6 7 8\n", false, 0, 0},
      {"cpu  1 2 3 4 5 6 7 8 junk\n", true, 4, 36},  // later fields are ignored
      {"intr 5\ncpu0 1 2 3 4\n", true, 0, 0},        // no "cpu " line: zero counters
      {"", true, 0, 0},
      {"cpu\t1 2 3 4\n", true, 0, 0},  // the label ends in a space, exactly
      {"ctxt 1\ncpu  0 0 0 0 0 0 0 0\ncpu  1 1 1 1\n", true, 0, 0},  // the first one counts
      {"cpu  18446744073709551615 1 0 0\n", true, 0, 0},  // the sum wraps like the counters
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<CpuCounters> got = ParseProcStat(row.text);
    ASSERT_EQ(got.has_value(), row.readable);
    if (got) {
      EXPECT_EQ(got->idle, row.idle);
      EXPECT_EQ(got->total, row.total);
    }
  }
}

TEST(DiskFiguresTest, KibibyteArithmetic) {
  struct Row {
    platform::FsBlocks blocks;
    uint64_t total, free, available, used, percent;
  };
  const Row rows[] = {
      // 4 KiB blocks: 56 MiB used, 44 MiB free and available.
      {{4096, 25600, 11264, 11264}, 102400, 45056, 45056, 57344, 56},
      {{4096, 25600, 11008, 11008}, 102400, 44032, 44032, 58368, 57},
      // 1 MiB used, 1000 available: 100 / 1001 leaves a remainder, so 1.
      {{1024, 1001 * 1024, 1000 * 1024, 1000 * 1024}, 1025024, 1024000, 1024000, 1024, 1},
      // Reserved blocks count neither as used nor as available: 50 x 100 / 90 -> 56.
      {{4096, 25600, 12800, 10240}, 102400, 51200, 40960, 51200, 56},
      // Below 1 MiB in use and available together: 0.
      {{4096, 200, 100, 100}, 800, 400, 400, 400, 0},
      {{4096, 0, 0, 0}, 0, 0, 0, 0, 0},
      // Blocks of 512 bytes are half a KiB; a block size below 512 counts as nothing.
      {{512, 2049, 0, 0}, 1024, 0, 0, 1024, 100},
      {{256, 1 << 20, 0, 0}, 0, 0, 0, 0, 0},
      // Free above total: used is 0, not a wrapped-around count.
      {{4096, 10, 20, 20}, 40, 80, 80, 0, 0},
      // Counts far past what a 64-bit kibibyte count holds saturate.
      {{1 << 20, UINT64_MAX, 0, 0}, UINT64_MAX, 0, 0, UINT64_MAX, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.blocks.block_size << " " << row.blocks.blocks << " "
                 << row.blocks.free_blocks << " " << row.blocks.available_blocks);
    DiskFigures got = DiskFiguresFrom(row.blocks);
    EXPECT_EQ(got.total_kib, row.total);
    EXPECT_EQ(got.free_kib, row.free);
    EXPECT_EQ(got.available_kib, row.available);
    EXPECT_EQ(got.used_kib, row.used);
    EXPECT_EQ(DiskUsedPercent(got), row.percent);
  }
}

}  // namespace
}  // namespace taviro::checks
