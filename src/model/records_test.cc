/*
 * Tests the model records: the names shown for check types and statuses, the text of a check
 * result and how NewCheckResult fills it, and the display form of checks, agent configurations,
 * lists and maps. In the expected display forms, fields sit in braces separated by blanks, map
 * entries are sorted by key, lists keep their order, and an unset time reads as the zero time. A
 * last test covers StringSet.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include "model/check_kind_table.h"
#include "model/string_set.h"

namespace taviro::model {
namespace {

// Parses a fixed UUID text for the tests; a failed parse is recorded as a test failure that names
// the text, and the test goes on.
Uuid U(std::string_view text) {
  Uuid id;
  EXPECT_TRUE(ParseUuid(text, &id).ok()) << text;
  return id;
}

TEST(RecordsTest, EnumerationNames) {
  struct TypeRow {
    int32_t value;
    const char* name;
  };
  const TypeRow types[] = {
      {1, "Exec"},      {2, "HTTP"},   {3, "Port"},
      {4, "AgentDown"}, {5, "Memory"}, {6, "CPU"},
      {7, "Disk"},      {0, "None"},   {static_cast<int32_t>(kUnknownCheckType), "None"},
      {-1, "None"}};
  for (const TypeRow& row : types) {
    SCOPED_TRACE(row.value);
    // Values outside the named range, such as 0, -1 and kUnknownCheckType, are expected to read
    // "None".
    EXPECT_EQ(String(static_cast<CheckType>(row.value)), row.name);
  }
  const TypeRow statuses[] = {{1, "OK"},      {2, "Warning"}, {3, "Critical"},
                              {-1, "Failed"}, {0, "None"},    {4, "None"}};
  for (const TypeRow& row : statuses) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(String(static_cast<CheckStatus>(row.value)), row.name);
  }
}

TEST(RecordsTest, ResultTextShowsOnlySubjectAndCheck) {
  const Uuid subject = U("0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11");
  const Uuid check = U("9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b");
  // The time and status are given, yet the text is expected to hold only the two ids joined by a
  // slash.
  const CheckResult r = NewCheckResult(subject, check, Time::Now(), CheckStatus::kWarning);
  const std::string want =
      "0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11/9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b";
  EXPECT_EQ(r.String(), want);
  EXPECT_EQ(Display(r), want);
}

TEST(RecordsTest, NewCheckResultCopiesItsArgumentsAndMakesATimeOrderedId) {
  const Uuid subject = U("0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11");
  const Uuid check = U("9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b");
  Time when;  // the zero time: copied unchanged, not used for the identifier
  when.nanos = 7;
  const Time before = Time::Now();
  // A status of 42 has no name, yet it is expected to be stored as given.
  const CheckResult r = NewCheckResult(subject, check, when, static_cast<CheckStatus>(42));
  EXPECT_EQ(r.subject_check.subject_id, subject);
  EXPECT_EQ(r.subject_check.check_id, check);
  EXPECT_EQ(r.time, when);
  EXPECT_EQ(static_cast<int32_t>(r.status), 42);
  // The identifier's clock part is at or after `before`.
  uint64_t count = 0;
  // Reads the first eight bytes of the id as a big-endian count; for example, bytes 00 00 00 00 00
  // 00 01 02 give 258.
  for (int i = 0; i < 8; ++i) count = count << 8 | r.id.bytes[i];
  // The count is compared with the nanoseconds since 1970 read just before the call, so the id's
  // clock part must not run behind that reading.
  EXPECT_GE(static_cast<int64_t>(count), before.unix_seconds * 1000000000LL + before.nanos);
  // Byte 8 is expected to have its top two bits clear.
  EXPECT_LE(r.id.bytes[8], 0x3F);
}

TEST(RecordsTest, DisplayOfCheck) {
  Check check;
  check.id = U("9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b");
  check.name = "ssh";
  check.type = CheckType::kPort;
  check.parameters = {{"port", "22"}};
  check.interval = 60;
  EXPECT_EQ(Display(check),
            "{9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b ssh Port map[port:22] 60 [] [] "
            "0001-01-01 00:00:00 +0000 UTC}");

  // Parameters given as b then a are expected in key order, while roles keep the order in which
  // they were set.
  check.parameters = {{"b", "2"}, {"a", "1"}};
  check.roles = {"web", "db"};
  check.tags = {"x"};
  check.type = kUnknownCheckType;
  EXPECT_EQ(Display(check),
            "{9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b ssh None map[a:1 b:2] 60 [web db] [x] "
            "0001-01-01 00:00:00 +0000 UTC}");
}

TEST(RecordsTest, DisplayOfAgentConfig) {
  AgentConfig config;
  config.id = U("0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11");
  config.name = "host1";
  EXPECT_EQ(Display(config),
            "{0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11 host1 [] [] 0001-01-01 00:00:00 +0000 UTC}");

  // Coordinators and nested checks are expected in the order set, each nested check in its own
  // braces with the all-zero id and the zero time it was left with.
  config.coordinators = {"c1:13100", "c2"};
  Check a;
  a.name = "a";
  a.type = CheckType::kCpu;
  Check b;
  b.name = "b";
  b.interval = 5;
  config.checks = {a, b};
  EXPECT_EQ(Display(config),
            "{0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11 host1 [c1:13100 c2] "
            "[{00000000-0000-0000-0000-000000000000 a CPU map[] 0 [] [] "
            "0001-01-01 00:00:00 +0000 UTC} "
            "{00000000-0000-0000-0000-000000000000 b None map[] 5 [] [] "
            "0001-01-01 00:00:00 +0000 UTC}] 0001-01-01 00:00:00 +0000 UTC}");
}

TEST(RecordsTest, DisplayListAndMap) {
  EXPECT_EQ(DisplayList({}), "[]");
  EXPECT_EQ(DisplayList({"-l", "/tmp"}), "[-l /tmp]");
  EXPECT_EQ(DisplayMap({}), "map[]");
  // Map entries come out sorted by key, so usedcrit comes before usedwarn although it was given
  // second.
  EXPECT_EQ(DisplayMap({{"usedwarn", "80"}, {"usedcrit", "90"}}), "map[usedcrit:90 usedwarn:80]");
}

TEST(StringSetTest, AddContainsRemove) {
  StringSet set;
  // Add takes a mix of text types in one call; adding "a" again leaves the size at three, and
  // removing an absent text changes nothing.
  set.Add(std::string("a"), "b", std::string_view("c"));
  set.Add("a");
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.Contains("a"));
  EXPECT_TRUE(set.Contains("c"));
  EXPECT_FALSE(set.Contains("d"));
  set.Remove("a");
  set.Remove("zzz");
  EXPECT_FALSE(set.Contains("a"));
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace taviro::model
