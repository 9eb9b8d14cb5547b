/*
 * Feeds sample texts to ParseConfig and checks that each failure message is placed at the expected
 * line and column. The place is checked both from LocateConfigFault and in the prefix that
 * WithConfigPlace adds. Messages that name nothing in the text must come back unchanged.
 */
#include "tools/coordinator/config_place.h"

#include <gtest/gtest.h>

#include "tools/coordinator/config_file.h"

namespace taviro::coordinator_server {
namespace {

TEST(ConfigPlaceTest, PointsAtTheFaultOfARealParseFailure) {
  struct Row {
    const char* text;
    int line;
    int column;
  };
  // Columns count bytes from 1: in the first row the line "  \"refresh\": 0" has its 0 as the 14th
  // byte, and in the dotted-name row 22 is the 31st byte, after the longest key "a.b[0]é" is
  // matched.
  const Row rows[] = {
      {"{\n  \"refresh\": 0\n}", 2, 14},
      {"{\n  \"refesh\": 5\n}", 2, 3},  // an unknown member: at its name
      {"{\"checks\": [\n  {\"name\": \"a\", \"type\": 1},\n  {\"name\": \"b\", \"type\": 1,\n"
       "   \"interval\": -3}\n]}",
       4, 16},
      {"{\"checks\": [{\"name\": \"a\", \"type\": 1},\n {\"type\": 2}]}", 2, 2},  // name missing
      {"{\"checks\": [{\"name\": \"a\", \"type\": 1},\n {\"name\": \"a\", \"type\": 2}]}", 2, 2},
      {"{\"checks\": [{\"name\": \"a\", \"type\": 1,\n \"roles\": [\"x\", 1]}]}", 2, 17},
      {"{\"checks\": [{\"name\": \"a\", \"type\": 1,\n \"color\": \"red\"}]}", 2, 2},
      // Member names holding dots, brackets and escapes.
      {"{\"checks\": [{\"name\": \"a\", \"type\": 3, \"parameters\":\n"
       " {\"a.b\": \"x\", \"a.b[0]\\u00e9\": 22}}]}",
       2, 31},
      {"{\"coordinators\": [\"a:1\",\n \"\"]}", 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    CoordinatorConfig config;
    // The messages come from ParseConfig itself, so these rows pin down the path format that
    // LocateConfigFault reads.
    util::Status s = ParseConfig(row.text, &config);
    ASSERT_FALSE(s.ok());
    std::optional<TextPlace> place = LocateConfigFault(row.text, s.message());
    ASSERT_TRUE(place.has_value()) << s.message();
    EXPECT_EQ(place->line, row.line) << s.message();
    EXPECT_EQ(place->column, row.column) << s.message();
    EXPECT_EQ(WithConfigPlace(row.text, s.message()), "line " + std::to_string(row.line) +
                                                          ", column " + std::to_string(row.column) +
                                                          ": " + s.message());
  }
}

TEST(ConfigPlaceTest, LeavesMessagesWithoutAPlaceAsTheyAre) {
  struct Row {
    const char* text;
    const char* message;
  };
  // The last text cannot be walked as JSON, so no place is added even though "refresh" is named.
  const Row rows[] = {
      {"{\"refresh\": 5}", "the file must hold one JSON object"},
      {"{\"refresh\": 5}", "checks[3]: \"name\" is missing"},   // no such check
      {"{\"refresh\": ", "refresh: must lie between 1 and 5"},  // not JSON: the parser says where
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_FALSE(LocateConfigFault(row.text, row.message).has_value());
    EXPECT_EQ(WithConfigPlace(row.text, row.message), row.message);
  }
  // The JSON parser's own message already carries line and column.
  CoordinatorConfig config;
  util::Status s = ParseConfig("{\n  \"refresh\": 5,\n}", &config);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("line 3, column 1"), std::string::npos) << s.message();
  EXPECT_EQ(WithConfigPlace("{\n  \"refresh\": 5,\n}", s.message()), s.message());
}

}  // namespace
}  // namespace taviro::coordinator_server
