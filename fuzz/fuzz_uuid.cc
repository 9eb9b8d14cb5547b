// UUID text from Coordinators. Properties: the parser accepts exactly the forms of the
// grammar (36 characters of hex groups 8-4-4-4-12, optionally after "urn:uuid:", or
// after "{" with an optional closing "}"), gives the bytes that the digits spell, and
// its text form parses back to the same bytes.

#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "model/uuid.h"

namespace {

using taviro::model::Uuid;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> Canonical(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  Uuid id;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = Hex(t[i]), lo = Hex(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::optional<Uuid> Reference(std::string_view t) {
  if (t.substr(0, 9) == "urn:uuid:") return Canonical(t.substr(9));
  if (!t.empty() && t.front() == '{') {
    t.remove_prefix(1);
    if (t.size() == 37 && t.back() == '}') t.remove_suffix(1);
  }
  return Canonical(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = taviro::fuzz::AsText(data, size);
  Uuid parsed;
  parsed.bytes.fill(0xA5);
  const Uuid before = parsed;
  const taviro::util::Status s = taviro::model::ParseUuid(text, &parsed);
  const std::optional<Uuid> expected = Reference(text);
  FUZZ_CHECK(s.ok() == expected.has_value());
  if (!s.ok()) {
    FUZZ_CHECK(parsed == before);
    FUZZ_CHECK(s.message().substr(0, 6) == "uuid: ");
    return 0;
  }
  FUZZ_CHECK(parsed == *expected);
  const std::string canonical = parsed.String();
  FUZZ_CHECK(canonical.size() == 36);
  Uuid again;
  FUZZ_CHECK(taviro::model::ParseUuid(canonical, &again).ok());
  FUZZ_CHECK(again == parsed);
  return 0;
}
