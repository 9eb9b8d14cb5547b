/*
 * Tests the text helpers: UTF-8 decoding, quoting for logs, one-line escaping, ASCII case folding,
 * deadline arithmetic with clamping, and the system's wording for errno and signal numbers. Most
 * tests are tables of input and expected output run in a loop, so adding a case means adding a
 * row.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <limits>
#include <string>

#include "util/ascii.h"
#include "util/deadline.h"
#include "util/errno_text.h"
#include "util/escape.h"
#include "util/utf8.h"

namespace taviro::util {
namespace {

// Each row gives the input bytes, the length DecodeUtf8 must return, and the code point it must
// store; rows that must fail expect length 0.
TEST(DecodeUtf8Test, Table) {
  const struct {
    std::string in;
    size_t length;  // 0: not a valid start
    char32_t code_point;
  } rows[] = {
      {"a", 1, 'a'},
      {std::string("\0", 1), 1, 0},
      {"\xc3\xa9x", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xc0\xaf", 0, 0},          // overlong, two bytes
      {"\xe0\x80\xaf", 0, 0},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", 0, 0},  // overlong, four bytes
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xe2\x82", 0, 0},          // cut short
      {"\xc3(", 0, 0},             // continuation missing
  };
  for (const auto& row : rows) {
    // Prints the row's input with any failure, so a failing row in the table can be found.
    SCOPED_TRACE(testing::PrintToString(row.in));
    char32_t c = 0;
    EXPECT_EQ(DecodeUtf8(row.in, &c), row.length);
    // On a return of 0 the decoder stores nothing, so `c` is only compared for rows that must
    // succeed.
    if (row.length != 0) {
      EXPECT_EQ(c, row.code_point);
    }
  }
}

TEST(QuoteTest, Table) {
  const struct {
    std::string in;
    std::string quoted;
    std::string character;
  } rows[] = {
      {"", "\"\"", "''"},
      {"plain text", "\"plain text\"", "'p'"},
      {"\"", "\"\\\"\"", "'\"'"},
      {"'", "\"'\"", "'\\''"},
      {"\\", "\"\\\\\"", "'\\\\'"},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\"", "'\\a'"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\"", "'\\x00'"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "'c'"},
      {"\xc3\xa9", "\"\xc3\xa9\"", "'\xc3\xa9'"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "'\xe2\x82\xac'"},
      // Invalid UTF-8: lone bytes, cut-off, overlong and surrogate forms, byte by byte.
      {"\xff", "\"\\xff\"", "'\\xff'"},
      {"a\xc3", "\"a\\xc3\"", "'a'"},
      {"\xc0\xaf", "\"\\xc0\\xaf\"", "'\\xc0'"},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "'\\xed'"},
      // Code points that do not print on their own.
      {"\xc2\x85", "\"\\u0085\"", "'\\u0085'"},
      {"\xc2\xa0", "\"\\u00a0\"", "'\\u00a0'"},
      {"\xc2\xad", "\"\\u00ad\"", "'\\u00ad'"},
      {"\xe2\x80\x8b", "\"\\u200b\"", "'\\u200b'"},
      {"\xe2\x80\xa8", "\"\\u2028\"", "'\\u2028'"},
      {"\xe2\x81\xa6", "\"\\u2066\"", "'\\u2066'"},  // bidirectional isolate
      {"\xef\xbb\xbf", "\"\\ufeff\"", "'\\ufeff'"},
      {"\xef\xbf\xbe", "\"\\ufffe\"", "'\\ufffe'"},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\"", "'\\U000e0001'"},  // tag
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\"", "'\\U000f0000'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    EXPECT_EQ(Quote(row.in), row.quoted);
    // For the row holding a three-byte and then a four-byte character, the character column keeps
    // only the three-byte one.
    EXPECT_EQ(QuoteCharacter(row.in), row.character);
  }
}

// In these rows, quotes, backslashes, printing characters and invalid UTF-8 pass unchanged. Only
// control bytes, U+0085 and the line and paragraph separators are escaped.
TEST(AppendOneLineTest, EscapesOnlyWhatBreaksALine) {
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"", ""},
      {"plain \"text\" with C:\\path and caf\xc3\xa9",
       "plain \"text\" with C:\\path and caf\xc3\xa9"},
      {"400 Bad\nRequest\r\n", "400 Bad\\nRequest\\r\\n"},
      {"tab\there, bell\a, escape\x1b[2J, del\x7f",
       "tab\\there, bell\\a, escape\\x1b[2J, del\\x7f"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"next line\xc2\x85!", "next line\\u0085!"},
      {"separators\xe2\x80\xa8\xe2\x80\xa9", "separators\\u2028\\u2029"},
      // Printing characters with the same lead bytes, and invalid UTF-8, stay.
      {"\xc2\xa0\xe2\x82\xac\xc2\xff\xe2", "\xc2\xa0\xe2\x82\xac\xc2\xff\xe2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    // The prefix checks that AppendOneLine appends to `out` and keeps what is already there.
    std::string out = "> ";
    AppendOneLine(row.in, &out);
    EXPECT_EQ(out, "> " + row.out);
  }
}

TEST(AsciiTest, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualsIgnoreAsciiCase("", ""));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("https", "http"));
  // Each pair differs only in the bit that separates upper from lower case letters, yet none of
  // them is a letter, so they must not fold.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("@[`{", "`{@["));          // neighbours of the letters
  // These two bytes also differ only in the case bit, but they lie above ASCII and must not fold.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xc3\xa9", "\xc3\x89"));  // é and É are not ASCII
  EXPECT_EQ(AsciiUpper('q'), 'Q');
  EXPECT_EQ(AsciiLower('\xc9'), '\xc9');
}

// DeadlineAfter adds a signed duration to a time point and clamps at the clock's ends instead of
// overflowing.
TEST(DeadlineAfterTest, SaturatesAtTheEndsOfTheClock) {
  using TP = std::chrono::steady_clock::time_point;
  using std::chrono::nanoseconds;
  const TP base(nanoseconds(1000));
  EXPECT_EQ(DeadlineAfter(base, nanoseconds(500)), TP(nanoseconds(1500)));
  EXPECT_EQ(DeadlineAfter(base, nanoseconds(-500)), TP(nanoseconds(500)));
  EXPECT_EQ(DeadlineAfter(base, nanoseconds::max()), TP::max());
  // Base 1000 ns plus nanoseconds::min() still fits, so the result is exact and not clamped.
  EXPECT_EQ(DeadlineAfter(base, nanoseconds::min()), TP(nanoseconds::min() + nanoseconds(1000)));
  // Already at the end of the clock: even one more nanosecond clamps.
  EXPECT_EQ(DeadlineAfter(TP::max(), nanoseconds(1)), TP::max());
  EXPECT_EQ(DeadlineAfter(TP::min(), nanoseconds(-1)), TP::min());
}

TEST(ErrnoTextTest, SystemWordingInBothCases) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(LowerErrnoText(ENOENT), "no such file or directory");
  // A number the system does not know still gets the C library's fallback text, with the number in
  // it.
  EXPECT_EQ(ErrnoText(4242), "Unknown error 4242");
  // The lower-case signal texts are the system's descriptions, not the macro names.
  EXPECT_EQ(LowerSignalText(SIGKILL), "killed");
  EXPECT_EQ(LowerSignalText(SIGSEGV), "segmentation fault");
}

}  // namespace
}  // namespace taviro::util
