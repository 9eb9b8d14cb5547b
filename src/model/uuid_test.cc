/*
 * Tests the text form, parsing and time-ordered layout of Uuid against fixed strings, with the
 * canonical example string as the common target. Parsing tests check that every accepted spelling
 * yields the same bytes, and that each refused spelling yields its exact error text while leaving
 * the output untouched. Time tests build identifiers from fixed counts through TimeUuidFrom, then
 * check many fresh NewTimeUuid values for the byte-8 mask, clock ordering and uniqueness.
 */
#include "model/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace taviro::model {
namespace {

constexpr char kCanonical[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// A failed parse records a non-fatal failure with its message and returns the nil value, so the
// calling test runs on.
Uuid MustParse(std::string_view text) {
  Uuid id;
  util::Status s = ParseUuid(text, &id);
  EXPECT_TRUE(s.ok()) << text << ": " << s.message();
  return id;
}

TEST(UuidTest, TextFormOfNilAndBytes) {
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid{}.IsNil());
  Uuid id;
  // i * 17 repeats one hex digit in both halves of a byte: i = 10 gives 170 = 0xaa, so the
  // expected text runs 00, 11, ... ff.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(id.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_FALSE(id.IsNil());
}

TEST(UuidTest, AcceptedFormsGiveTheSameBytes) {
  const Uuid want = MustParse(kCanonical);
  EXPECT_EQ(want.String(), kCanonical);
  const std::string forms[] = {
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6BA7B810-9dad-11D1-80b4-00C04fd430c8}",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(MustParse(form), want);
  }
}

TEST(UuidTest, RefusedFormsAndTheirTexts) {
  struct Row {
    std::string text;
    std::string error;
  };
  // Several rows pass the 32-character gate of ParseUuid and then run out inside or between
  // groups, which still reports too short. A closing brace with no opening one, or after a
  // "urn:uuid:" prefix, counts as too long.
  const Row rows[] = {
      {"", "uuid: UUID string too short: "},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c",
       "uuid: UUID string too short: 6ba7b810-9dad-11d1-80b4-00c04fd430c"},
      // The first four groups only: 32 characters in all.
      {"urn:uuid:6ba7b810-9dad-11d1-80b4",
       "uuid: UUID string too short: urn:uuid:6ba7b810-9dad-11d1-80b4"},
      // The same followed by "-" and eleven digits.
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c",
       "uuid: UUID string too short: urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c"},
      {"6ba7b8109dad11d180b400c04fd430c8", "uuid: invalid string format"},
      {"6ba7b810-9dad-11d1-80b4_00c04fd430c8", "uuid: invalid string format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
       "uuid: UUID string too long: 6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a",
       "uuid: UUID string too long: 6ba7b810-9dad-11d1-80b4-00c04fd430c8a"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}}",
       "uuid: UUID string too long: {6ba7b810-9dad-11d1-80b4-00c04fd430c8}}"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8x",
       "uuid: UUID string too long: {6ba7b810-9dad-11d1-80b4-00c04fd430c8x"},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
       "uuid: UUID string too long: urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
      {"6ba7b81g-9dad-11d1-80b4-00c04fd430c8", "uuid: invalid character U+0067 'g'"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cZ", "uuid: invalid character U+005A 'Z'"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c\n", "uuid: invalid character U+000A"},
      {"6ba7b810 9dad-11d1-80b4-00c04fd430c8", "uuid: invalid string format"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Starting from a non-nil value makes the untouched check meaningful: a nil target could not
    // tell a skipped write from a write of zeros.
    Uuid id = MustParse(kCanonical);
    const Uuid before = id;
    util::Status s = ParseUuid(row.text, &id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), row.error);
    EXPECT_EQ(id, before) << "a failed parse must leave the target alone";
  }
}

TEST(TimeUuidTest, LayoutOfTheWorkedExample) {
  // 2016-11-16 09:30:00.123456789 UTC is 1479288600123456789 ns = 0x14877D24EAA4BD15.
  const Uuid id = TimeUuidFrom(1479288600123456789LL, {0xFF, 1, 2, 3, 4, 5, 6, 7});
  // Byte 8 is masked: 0xFF & 0x3F = 0x3F, so the fourth group reads 3f01.
  EXPECT_EQ(id.String(), "14877d24-eaa4-bd15-3f01-020304050607");
  // No version digit is forced into the third group, no RFC variant into byte 8.
  const Uuid plain = TimeUuidFrom(1479288600123456789LL, {0x80, 0, 0, 0, 0, 0, 0, 0});
  // 0x80 & 0x3F is 0, so the set top bit disappears.
  EXPECT_EQ(plain.String(), "14877d24-eaa4-bd15-0000-000000000000");
}

TEST(TimeUuidTest, BeforeNineteenSeventyStoresTwosComplement) {
  const Uuid id = TimeUuidFrom(-1, {});
  // -1 read as unsigned is all ones, so bytes 0-7 are ff; bytewise order then puts it after any
  // non-negative count.
  EXPECT_EQ(id.String(), "ffffffff-ffff-ffff-0000-000000000000");
  EXPECT_GT(id, TimeUuidFrom(1479288600123456789LL, {}));
}

TEST(TimeUuidTest, FreshIdentifiersAreMaskedOrderedAndDistinct) {
  std::set<Uuid> seen;
  Uuid previous = NewTimeUuid();
  seen.insert(previous);
  for (int i = 0; i < 200; ++i) {
    const Uuid id = NewTimeUuid();
    SCOPED_TRACE(id.String());
    EXPECT_LE(id.bytes[8], 0x3F);
    // Index 19 is the first digit after the third dash (8+1+4+1+4+1), the high nibble of byte 8,
    // which the 0x3F mask keeps at 0 to 3.
    const char fourth = id.String()[19];
    EXPECT_TRUE(fourth >= '0' && fourth <= '3');
    // The clock part never goes back on a steady wall clock; compare it alone, since
    // two readings in the same nanosecond order by their random bytes.
    EXPECT_GE(std::string(id.String(), 0, 18), std::string(previous.String(), 0, 18));
    EXPECT_TRUE(seen.insert(id).second) << "duplicate identifier";
    previous = id;
  }
}

TEST(TimeUuidTest, LaterClockSortsLaterAsBytesAndText) {
  const Uuid earlier =
      TimeUuidFrom(1479288600123456789LL, {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  const Uuid later = TimeUuidFrom(1479288600123456790LL, {});
  // Bytes 0-7 decide first, so a count one higher wins even over the largest random part the mask
  // allows. Lowercase hex with fixed dash positions makes string order agree with byte order.
  EXPECT_LT(earlier, later);
  EXPECT_LT(earlier.String(), later.String());
}

}  // namespace
}  // namespace taviro::model
