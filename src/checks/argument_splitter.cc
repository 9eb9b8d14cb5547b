#include "checks/argument_splitter.h"

#include "util/utf8.h"

namespace taviro::checks {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::vector<std::string> StringToArgs(std::string_view in) {
  std::vector<std::string> out;
  std::string current;
  bool in_single = false, in_double = false, escape = false;

  size_t pos = 0;
  while (pos < in.size()) {
    // One character and its encoding as stored.
    std::string_view rest = in.substr(pos);
    char32_t rune = 0;
    size_t len = util::DecodeUtf8(rest, &rune);
    std::string_view encoded = len == 0 ? kReplacement : rest.substr(0, len);
    char32_t c = len == 0 ? 0xFFFD : rune;
    pos += len == 0 ? 1 : len;

    bool break_param = false;
    if (escape) {
      escape = false;
      current.append(encoded);
    } else if (c == U'\\') {
      escape = true;
    } else if (c == U'"' && !in_single) {
      break_param = !current.empty() || in_double;
      in_double = !in_double;
    } else if (c == U'\'' && !in_double) {
      break_param = !current.empty() || in_single;
      in_single = !in_single;
    } else if (c == U' ' && !in_single && !in_double) {
      break_param = !current.empty();
    } else {
      current.append(encoded);
    }
    if (break_param) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace taviro::checks
