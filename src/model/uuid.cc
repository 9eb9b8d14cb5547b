#include "model/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace taviro::model {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Hex digit value, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names the offending byte as a code point, with the character itself when it is
// printable ASCII: "U+0067 'g'".
util::Status InvalidCharacter(char c) {
  const unsigned byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) {
    return util::Status::Error(fmt::format("uuid: invalid character U+{:04X} '{}'", byte, c));
  }
  return util::Status::Error(fmt::format("uuid: invalid character U+{:04X}", byte));
}

util::Status TooShort(std::string_view text) {
  return util::Status::Error(fmt::format("uuid: UUID string too short: {}", text));
}

util::Status TooLong(std::string_view text) {
  return util::Status::Error(fmt::format("uuid: UUID string too long: {}", text));
}

}  // namespace

void Uuid::AppendTo(std::string* out) const {
  char buf[36];
  char* w = buf;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *w++ = '-';
    *w++ = kHexDigits[bytes[i] >> 4];
    *w++ = kHexDigits[bytes[i] & 0x0F];
  }
  out->append(buf, sizeof(buf));
}

std::string Uuid::String() const {
  std::string out;
  out.reserve(36);
  AppendTo(&out);
  return out;
}

util::Status ParseUuid(std::string_view text, Uuid* out) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  if (text.size() < 32) return TooShort(text);

  std::string_view t = text;
  bool braced = false;
  if (t.substr(0, 9) == "urn:uuid:") {
    t.remove_prefix(9);
  } else if (t.front() == '{') {
    braced = true;
    t.remove_prefix(1);
  }

  Uuid parsed;
  size_t b = 0;
  for (size_t g = 0; g < 5; ++g) {
    const size_t len = kGroups[g];
    if (g > 0) {
      // A text that stops right at a group boundary is short, not malformed.
      if (t.empty()) return TooShort(text);
      if (t.front() != '-') return util::Status::Error("uuid: invalid string format");
      t.remove_prefix(1);
    }
    if (t.size() < len) return TooShort(text);
    if (g == 4 && t.size() > len && !(braced && t.size() == len + 1 && t[len] == '}')) {
      return TooLong(text);
    }
    for (size_t i = 0; i < len; i += 2) {
      const int hi = HexValue(t[i]);
      if (hi < 0) return InvalidCharacter(t[i]);
      const int lo = HexValue(t[i + 1]);
      if (lo < 0) return InvalidCharacter(t[i + 1]);
      parsed.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    t.remove_prefix(len);
  }
  *out = parsed;
  return util::Status::OK();
}

Uuid TimeUuidFrom(int64_t unix_nanos, const std::array<uint8_t, 8>& random) {
  Uuid id;
  const uint64_t count = static_cast<uint64_t>(unix_nanos);
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(count >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = random[i];
  id.bytes[8] &= 0x3F;
  return id;
}

Uuid NewTimeUuid() {
  // Nanoseconds since 1970 as a signed count; computed unsigned so that no
  // instant can overflow, then read back bit for bit.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());

  // Whatever the kernel does not fill stays zero; an identifier is returned anyway.
  std::array<uint8_t, 8> random{};
  size_t filled = 0;
  for (int attempt = 0; attempt < 4 && filled < random.size(); ++attempt) {
    const ssize_t n = getrandom(random.data() + filled, random.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  return TimeUuidFrom(nanos, random);
}

}  // namespace taviro::model
