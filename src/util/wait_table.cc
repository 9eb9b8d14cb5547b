#include "util/wait_table.h"

#include <sys/prctl.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>

#include "util/mutex.h"

namespace taviro::util {
namespace {

// The prctl of the process's wait table (kernels from 6.16; older ones answer EINVAL).
constexpr int kWaitTableOption = 78;
constexpr unsigned long kSetSlots = 1;
constexpr unsigned long kGetSlots = 2;

// No growth below this many threads: the kernel's own size serves small processes.
constexpr size_t kSmallestGrowth = 64;

// Slots of the table; kUnknown before the first look, kUnusable where it cannot grow.
constexpr size_t kUnknown = SIZE_MAX - 1;
constexpr size_t kUnusable = SIZE_MAX;
std::atomic<size_t> g_slots{kUnknown};
Mutex g_grow_mu;

}  // namespace

void FitWaitTable(size_t threads) {
  if (threads < kSmallestGrowth) return;
  size_t slots = g_slots.load(std::memory_order_relaxed);
  if (slots != kUnknown && threads <= slots) return;  // also when unusable
  MutexLock lock(g_grow_mu);
  slots = g_slots.load(std::memory_order_relaxed);
  if (slots == kUnknown) {
    // 0: no table of the process's own yet (the kernel's shared one serves it).
    int current = ::prctl(kWaitTableOption, kGetSlots, 0, 0, 0);
    slots = current >= 0 ? static_cast<size_t>(current) : kUnusable;
  }
  if (slots != kUnusable && threads > slots) {
    const size_t wanted = std::bit_ceil(threads);
    // A refusal (no memory for the larger table) leaves the old one in use.
    slots = ::prctl(kWaitTableOption, kSetSlots, wanted, 0, 0) == 0 ? wanted : kUnusable;
  }
  g_slots.store(slots, std::memory_order_relaxed);
}

size_t WaitTableSlots() {
  size_t slots = g_slots.load(std::memory_order_relaxed);
  return slots == kUnusable || slots == kUnknown ? 0 : slots;
}

}  // namespace taviro::util
