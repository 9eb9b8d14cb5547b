#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace taviro::model {

// Sixteen bytes, compared and ordered bytewise. The default value is the nil UUID.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  auto operator<=>(const Uuid&) const = default;
  bool IsNil() const { return *this == Uuid{}; }
  // 36 characters: lowercase hex in groups of 8-4-4-4-12.
  std::string String() const;
  // Appends the same 36 characters to `*out` (no temporary string).
  void AppendTo(std::string* out) const;
};

// Decodes the text form; also accepts upper-case digits, a "urn:uuid:" prefix and
// enclosing braces. On failure `out` is untouched and the status carries the
// "uuid: ..." text.
util::Status ParseUuid(std::string_view text, Uuid* out);

// A time-ordered identifier: wall-clock nanoseconds since 1970 big-endian in bytes
// 0-7, eight random bytes after, byte 8 masked with 0x3F. Never fails; thread-safe.
Uuid NewTimeUuid();

// The layout of NewTimeUuid for a given count and random bytes; for tests.
Uuid TimeUuidFrom(int64_t unix_nanos, const std::array<uint8_t, 8>& random);

}  // namespace taviro::model
