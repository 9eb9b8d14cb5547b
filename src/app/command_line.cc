#include "app/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace taviro::app {
namespace {

// Decodes one UTF-8 code point at the start of `text`. Returns its length in bytes and
// stores it in `*code_point`; returns 0 for a byte that does not begin a valid
// sequence (stray continuation byte, overlong form, surrogate, beyond U+10FFFF,
// cut-off sequence). REQUIRES: `text` is not empty.
size_t DecodeUtf8(std::string_view text, char32_t* code_point) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t min_value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, min_value = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, min_value = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, min_value = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return length;
}

// Code points above ASCII that do not print on their own: C1 controls, blanks other
// than the plain space, format characters, line and paragraph separators, private use.
bool IsNonPrinting(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) || c == 0x3000 ||
         (c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c >= 0xF0000;
}

// Appends the first character of `text` to `out`, escaped for a literal enclosed in
// `quote`; returns the number of bytes it took from `text`.
size_t AppendEscaped(std::string_view text, char quote, std::string* out) {
  char32_t c = 0;
  size_t length = DecodeUtf8(text, &c);
  if (length == 0) {
    *out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    return 1;
  }
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(c));
    return length;
  }
  switch (c) {
    case '\a':
      *out += "\\a";
      return length;
    case '\b':
      *out += "\\b";
      return length;
    case '\f':
      *out += "\\f";
      return length;
    case '\n':
      *out += "\\n";
      return length;
    case '\r':
      *out += "\\r";
      return length;
    case '\t':
      *out += "\\t";
      return length;
    case '\v':
      *out += "\\v";
      return length;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    *out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c >= 0x80 && IsNonPrinting(c)) {
    if (c < 0x10000) {
      *out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      *out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  } else {
    out->append(text.substr(0, length));
  }
  return length;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) text.remove_prefix(AppendEscaped(text, '"', &out));
  out.push_back('"');
  return out;
}

std::string QuoteCharacter(std::string_view text) {
  std::string out = "'";
  if (!text.empty()) AppendEscaped(text, '\'', &out);
  out.push_back('\'');
  return out;
}

util::Status ParseBoolText(std::string_view text, bool* value) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    *value = true;
    return util::Status::OK();
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    *value = false;
    return util::Status::OK();
  }
  return util::Status::Error(
      fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(text)));
}

OptionSet::OptionSet(std::string name) : name_(std::move(name)) {}

void OptionSet::DefineBool(std::string long_name, char short_letter, bool default_value,
                           std::string help) {
  auto option = std::make_unique<Option>();
  option->long_name = std::move(long_name);
  option->short_letter = short_letter;
  option->is_bool = true;
  option->help = std::move(help);
  option->default_text = default_value ? "true" : "false";
  option->bool_value = default_value;
  options_.push_back(std::move(option));
}

void OptionSet::DefineText(std::string long_name, char short_letter, std::string default_value,
                           std::string help) {
  auto option = std::make_unique<Option>();
  option->long_name = std::move(long_name);
  option->short_letter = short_letter;
  option->help = std::move(help);
  option->default_text = default_value;
  option->text_value = std::move(default_value);
  options_.push_back(std::move(option));
}

OptionSet::Option* OptionSet::FindLong(std::string_view long_name) {
  for (auto& option : options_)
    if (option->long_name == long_name) return option.get();
  return nullptr;
}

OptionSet::Option* OptionSet::FindShort(char letter) {
  if (letter == 0) return nullptr;
  for (auto& option : options_)
    if (option->short_letter == letter) return option.get();
  return nullptr;
}

const OptionSet::Option& OptionSet::Get(std::string_view long_name) const {
  for (const auto& option : options_)
    if (option->long_name == long_name) return *option;
  // Asking for an undefined option is a programming error, not bad input.
  std::abort();
}

bool OptionSet::BoolValue(std::string_view long_name) const { return Get(long_name).bool_value; }

const std::string& OptionSet::TextValue(std::string_view long_name) const {
  return Get(long_name).text_value;
}

util::Status OptionSet::Parse(const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    if (arg.size() < 2 || arg[0] != '-') {
      arguments_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      arguments_.insert(arguments_.end(), args.begin() + static_cast<std::ptrdiff_t>(next),
                        args.end());
      break;
    }
    util::Status status = arg[1] == '-' ? ParseLong(arg) : ParseShortGroup(arg, args, &next);
    if (!status.ok()) return status;
  }
  return util::Status::OK();
}

util::Status OptionSet::ParseLong(const std::string& arg) {
  if (arg[2] == '-' || arg[2] == '=') {
    return util::Status::Error(fmt::format("bad flag syntax: {}", arg));
  }
  std::string_view body = std::string_view(arg).substr(2);
  size_t equals = body.find('=');
  std::string_view long_name = body.substr(0, equals);
  Option* option = FindLong(long_name);
  if (option == nullptr) return util::Status::Error(fmt::format("unknown flag: --{}", long_name));
  if (equals == std::string_view::npos) {
    if (!option->is_bool) {
      return util::Status::Error(fmt::format("flag needs an argument: {}", arg));
    }
    option->bool_value = true;
    return util::Status::OK();
  }
  std::string_view value = body.substr(equals + 1);
  if (!option->is_bool) {
    option->text_value = std::string(value);
    return util::Status::OK();
  }
  util::Status status = ParseBoolText(value, &option->bool_value);
  if (!status.ok()) {
    return util::Status::Error(
        fmt::format("invalid argument {} for {}: {}", Quote(value), arg, status.message()));
  }
  return util::Status::OK();
}

util::Status OptionSet::ParseShortGroup(const std::string& arg,
                                        const std::vector<std::string>& args, size_t* next) {
  std::string_view group = std::string_view(arg).substr(1);
  for (size_t i = 0; i < group.size(); ++i) {
    Option* option = FindShort(group[i]);
    if (option == nullptr) {
      return util::Status::Error(
          fmt::format("unknown shorthand flag: {} in -{}", QuoteCharacter(group.substr(i)), group));
    }
    if (option->is_bool) {
      option->bool_value = true;
      continue;
    }
    // A text letter ends the group: its value is the rest of the group, or else the
    // next argument, whatever that looks like.
    if (i + 1 < group.size()) {
      option->text_value = std::string(group.substr(i + 1));
    } else if (*next < args.size()) {
      option->text_value = args[(*next)++];
    } else {
      return util::Status::Error(
          fmt::format("flag needs an argument: {} in -{}", QuoteCharacter(group.substr(i)), group));
    }
    break;
  }
  return util::Status::OK();
}

std::string OptionSet::Usage() const {
  std::vector<const Option*> sorted;
  for (const auto& option : options_) sorted.push_back(option.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->long_name < b->long_name; });

  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const Option* option : sorted) {
    if (option->short_letter != 0) {
      out += fmt::format("  -{}, --{}", option->short_letter, option->long_name);
    } else {
      out += fmt::format("  --{}", option->long_name);
    }
    if (!option->is_bool) out += " string";
    out += "\n    \t";
    out += option->help;
    const std::string& d = option->default_text;
    if (!d.empty() && d != "0" && d != "false") {
      out += fmt::format(" (default {})", option->is_bool ? d : Quote(d));
    }
    out += "\n";
  }
  return out;
}

}  // namespace taviro::app
