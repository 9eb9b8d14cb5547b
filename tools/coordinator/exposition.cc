/*
 * Builds the exposition text in one string. Family writes a family's HELP and TYPE lines, and each
 * Sample appends one line of name, labels and value. Label values are escaped one UTF-8 character
 * at a time, and sample values are formatted so that whole numbers print without a fraction.
 */
#include "tools/coordinator/exposition.h"

#include <fmt/format.h>

#include <cmath>

#include "util/utf8.h"

namespace taviro::coordinator_server {
namespace {

// Help texts escape backslash and line feed only.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    char32_t code = 0;
    size_t length = util::DecodeUtf8(value, &code);
    // A length of 0 means no valid character starts here. Only one byte is skipped, so a valid
    // character in the following bytes is still kept.
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that begins no valid character
      value.remove_prefix(1);
      continue;
    }
    if (code == '\\') {
      out += "\\\\";
    } else if (code == '"') {
      out += "\\\"";
    } else if (code == '\n') {
      out += "\\n";
    } else {
      // The character's own bytes are copied rather than re-encoded from `code`.
      out.append(value.substr(0, length));
    }
    value.remove_prefix(length);
  }
  return out;
}

std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Above 2^53 not every whole number is representable. Examples: 3.0 gives "3", and -0.0 casts to
  // 0 and gives "0", while 0.5 falls through to fmt's shortest form "0.5".
  if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

void ExpositionWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  // Only the help text is escaped; name and type are written as given.
  fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help),
                 name, type);
}

void ExpositionWriter::Sample(std::string_view name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      // The comma goes between pairs, never after the last one, and label names are written
      // unescaped.
      if (i > 0) text_ += ',';
      fmt::format_to(std::back_inserter(text_), "{}=\"{}\"", labels[i].first,
                     EscapeLabelValue(labels[i].second));
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += FormatSampleValue(value);
  text_ += '\n';
}

}  // namespace taviro::coordinator_server
