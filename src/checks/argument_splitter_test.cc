#include "checks/argument_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taviro::checks {
namespace {

using Args = std::vector<std::string>;

TEST(StringToArgsTest, Table) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    Args want;
  };
  const Row rows[] = {
      {"ls -l /tmp", {"ls", "-l", "/tmp"}},
      {"  a   b  ", {"a", "b"}},
      {"echo \"hello world\"", {"echo", "hello world"}},
      {"a \"\" b", {"a", "", "b"}},
      {"abc\"def\"", {"abc", "def"}},
      {"\"a b\"c", {"a b", "c"}},
      {"a\"\"b", {"a", "", "b"}},
      {"a\\ b", {"a b"}},
      {"'it''s'", {"it", "s"}},
      {"'a\\'b'", {"a'b"}},
      {"\"it's\"", {"it's"}},
      {"\\\"x\\\"", {"\"x\""}},
      {"a\\", {"a"}},
      {"\"abc", {"abc"}},
      {"\"", {}},
      {"a\tb", {"a\tb"}},
      {"", {}},
      // Beyond the basic table.
      {"\"\"", {""}},
      {"''", {""}},
      {"   ", {}},
      {"\\", {}},
      {"\\\\", {"\\"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"a\nb c\rd", {"a\nb", "c\rd"}},
      {"x'y z'w", {"x", "y z", "w"}},
      {"'a' 'b'", {"a", "b"}},
      {"\"a\" \"\"", {"a", ""}},
      {"a\\\"b", {"a\"b"}},
      {"\xC2\xA0x", {"\xC2\xA0x"}},  // U+00A0 is no separator
      // UTF-8: multibyte characters stay whole; bad bytes read as U+FFFD.
      {"\xC3\xA9t\xC3\xA9 \\\xE2\x82\xAC", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}},
      {"a\xFF"
       "b",
       {"a" + fffd + "b"}},
      {"\\\xFF", {fffd}},
      {"\xC3", {fffd}},                                   // sequence cut short at the end
      {"\xC3 x", {fffd, "x"}},                            // cut short before a separator
      {"\xE2\x82", {fffd + fffd}},                        // each bad byte is one character
      {"\xC0\xAF", {fffd + fffd}},                        // overlong form
      {"\xED\xA0\x80", {fffd + fffd + fffd}},             // surrogate
      {"\xF4\x90\x80\x80", {fffd + fffd + fffd + fffd}},  // above U+10FFFF
      {"\xF0\x9F\x98\x80 '\xF0\x9F\x98\x80'", {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input: [" + row.in + "]");
    EXPECT_EQ(StringToArgs(row.in), row.want);
  }
}

}  // namespace
}  // namespace taviro::checks
