// The command splitter (the "command" parameter of command checks). Two readings of
// each input:
//  - as a command text: without quotes and backslashes the arguments are exactly the
//    blank-separated words; no argument ever holds an unquoted, unescaped blank, so an
//    argument with a blank needs a quote or a backslash in the text, and an empty
//    argument needs a quote;
//  - as an argument vector (NUL-separated): written back with quotes and escapes it
//    splits into the same arguments (bytes of broken UTF-8 as U+FFFD).

#include <string>
#include <vector>

#include "checks/argument_splitter.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/utf8_reference.h"

namespace {

using taviro::fuzz::ReplaceInvalid;

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.push_back(ReplaceInvalid(text.substr(i, j - i)));
    i = j;
  }
  return words;
}

// One argument in one of three writings: every special character escaped, or in single
// or double quotes with that quote and the backslash escaped.
std::string Write(std::string_view arg, int style) {
  const char quote = style == 1 ? '\'' : style == 2 ? '"' : 0;
  std::string out;
  if (quote) out.push_back(quote);
  for (char c : arg) {
    const bool special =
        quote ? (c == quote || c == '\\') : (c == ' ' || c == '\'' || c == '"' || c == '\\');
    if (special) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back(quote);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = taviro::fuzz::AsText(data, size);

  const std::vector<std::string> args = taviro::checks::StringToArgs(text);
  const bool plain = text.find_first_of("'\"\\") == std::string_view::npos;
  if (plain) FUZZ_CHECK(args == Words(text));
  for (const std::string& a : args) {
    if (a.empty()) FUZZ_CHECK(text.find_first_of("'\"") != std::string_view::npos);
    if (a.find(' ') != std::string::npos) FUZZ_CHECK(!plain);
  }

  std::vector<std::string> wanted;
  std::string command;
  size_t start = 0;
  for (int n = 0; start <= text.size(); ++n) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    const std::string_view arg = text.substr(start, nul - start);
    start = nul + 1;
    // An empty argument survives only inside quotes.
    const int style = arg.empty() ? 1 + n % 2 : n % 3;
    command.append(n % 2 ? "  " : " ");
    command += Write(arg, style);
    wanted.push_back(ReplaceInvalid(arg));
  }
  FUZZ_CHECK(taviro::checks::StringToArgs(command) == wanted);
  return 0;
}
