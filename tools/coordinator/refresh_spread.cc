#include "tools/coordinator/refresh_spread.h"

#include "tools/coordinator/bit_mix.h"

namespace taviro::coordinator_server {
namespace {

// FNV-1a over the ID's bytes, then the MurmurHash3 finalizer so that IDs made one after
// the other (time-based UUIDs differ in a few bits) land far apart.
uint64_t Hash(const model::Uuid& id) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (uint8_t byte : id.bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return MixBits(hash);
}

}  // namespace

int64_t RefreshSpreadNanos(const model::Uuid& subject, int refresh_seconds) {
  // Millisecond steps: fine enough to spread a fleet, coarse enough that the span
  // (at most a tenth of a year each way) keeps the arithmetic far from overflowing.
  const int64_t reach_ms = static_cast<int64_t>(refresh_seconds) * 100;  // a tenth, in ms
  const uint64_t span = static_cast<uint64_t>(2 * reach_ms + 1);
  const int64_t offset_ms = static_cast<int64_t>(Hash(subject) % span) - reach_ms;
  return offset_ms * (model::kSecond / 1000);
}

model::Time SpreadExpiry(const model::Uuid& subject, int refresh_seconds, const model::Time& now) {
  return model::Time::FromUnixNanos(now.unix_seconds * model::kSecond + now.nanos +
                                    static_cast<int64_t>(refresh_seconds) * model::kSecond +
                                    RefreshSpreadNanos(subject, refresh_seconds));
}

}  // namespace taviro::coordinator_server
