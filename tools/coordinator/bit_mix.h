#pragma once

#include <cstdint>

namespace taviro::coordinator_server {

// The MurmurHash3 64-bit finalizer: every input bit reaches every output bit, so that
// inputs differing in a few bits (similar names, IDs made one after the other) give
// unrelated values. A bijection; pure.
constexpr uint64_t MixBits(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace taviro::coordinator_server
