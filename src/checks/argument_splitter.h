#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace taviro::checks {

// Splits a command text into an argument list (StringToArgs). No shell takes part:
// only U+0020 separates (a run of them counts as one); a backslash makes the next
// character literal everywhere; single and double quotes group text, and each quote
// that opens or closes ends the argument being built, so a closing quote yields an
// argument even when it is empty ("a \"\" b" -> a, "", b; "abc\"def\"" -> abc, def).
// The text is read as UTF-8; a byte that does not begin a valid sequence reads as
// U+FFFD and is stored as that character's encoding. A text that holds no argument
// yields an empty list. Pure; any thread.
std::vector<std::string> StringToArgs(std::string_view in);

}  // namespace taviro::checks
