#pragma once

#include <string>
#include <string_view>

namespace taviro::util {

// `text` as a double-quoted literal, the form error texts quote values in: backslash and
// double quote escaped; \a \b \f \n \r \t \v; other control characters and bytes that
// are not valid UTF-8 as \xNN; code points that do not print on their own (C1 controls,
// blanks other than the space, format characters such as U+00AD, U+200B..U+200F, the
// line and paragraph separators, bidirectional controls, U+FEFF, tags, private use and
// the noncharacters U+FFFE and U+FFFF) as \uNNNN or \UNNNNNNNN; everything else,
// including other UTF-8 text, as it stands. Pure; any thread.
std::string Quote(std::string_view text);

// The first character of `text` (one UTF-8 code point, or one byte when that is not
// valid UTF-8) as a single-quoted literal, escaped like Quote() but with \' instead of
// \"; "''" for an empty text.
std::string QuoteCharacter(std::string_view text);

// Appends `text` to `*out` so that it cannot end or break a log line or drive a
// terminal: control characters (C0, DEL, C1) and the line and paragraph separators are
// written as in Quote() (\n, \x1b, \u0085, \u2028); every other byte, backslashes and
// bytes of invalid UTF-8 included, as it stands, so that ordinary text is unchanged.
void AppendOneLine(std::string_view text, std::string* out);

}  // namespace taviro::util
