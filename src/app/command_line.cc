/*
 * Implements a small option parser whose options live in an owned list found by linear scan, first
 * match winning. Parse walks the arguments once. It keeps plain words in arguments_, sends "--..."
 * to ParseLong and other dash arguments to ParseShortGroup. Those write values straight into the
 * matching Option, so Get and Usage see the parsed state afterwards.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "util/escape.h"

namespace taviro::app {

// Only these twelve exact spellings are accepted; other case mixes such as "tRUE" and words such
// as "yes" fail, with the text quoted in the message.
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
      fmt::format("strconv.ParseBool: parsing {}: invalid syntax", util::Quote(text)));
}

OptionSet::OptionSet(std::string name) : name_(std::move(name)) {}

void OptionSet::DefineBool(std::string long_name, char short_letter, bool default_value,
                           std::string help) {
  auto option = std::make_unique<Option>();
  option->long_name = std::move(long_name);
  option->short_letter = short_letter;
  option->is_bool = true;
  option->help = std::move(help);
  // Usage suppresses a default of "false", so a boolean that defaults to false shows no default at
  // all.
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
  // Letter 0 marks an option without a short form, so it must never match; an embedded zero byte
  // in a group becomes an unknown shorthand flag.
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
    // Arguments shorter than two bytes ("" and "-") or not starting with a dash are kept as plain
    // arguments, and reading goes on past them.
    if (arg.size() < 2 || arg[0] != '-') {
      arguments_.push_back(arg);
      continue;
    }
    // Every remaining argument, even ones that look like options, is kept as plain, and option
    // reading stops.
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
  // Since "--" alone was handled in Parse, a long argument has at least three bytes here, so
  // arg[2] exists; "---x" and "--=x" fail here.
  if (arg[2] == '-' || arg[2] == '=') {
    return util::Status::Error(fmt::format("bad flag syntax: {}", arg));
  }
  std::string_view body = std::string_view(arg).substr(2);
  size_t equals = body.find('=');
  // With no '=' the whole body is the name; "--name=a=b" splits at the first '=' into name "name"
  // and value "a=b".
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
        fmt::format("invalid argument {} for {}: {}", util::Quote(value), arg, status.message()));
  }
  return util::Status::OK();
}

util::Status OptionSet::ParseShortGroup(const std::string& arg,
                                        const std::vector<std::string>& args, size_t* next) {
  std::string_view group = std::string_view(arg).substr(1);
  for (size_t i = 0; i < group.size(); ++i) {
    Option* option = FindShort(group[i]);
    if (option == nullptr) {
      // Nothing is undone: for "-hx" help is already true when 'x' fails, and the message quotes
      // the character starting at the bad byte.
      return util::Status::Error(fmt::format("unknown shorthand flag: {} in -{}",
                                             util::QuoteCharacter(group.substr(i)), group));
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
      // A group ending in a text letter takes the next argument, and advancing *next makes Parse
      // skip it, so "-n --help" names the subject "--help". Within a group, "-n=x" takes "=x".
      option->text_value = args[(*next)++];
    } else {
      return util::Status::Error(fmt::format("flag needs an argument: {} in -{}",
                                             util::QuoteCharacter(group.substr(i)), group));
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
    // Empty, "0" and "false" defaults are hidden even for text options; other text defaults are
    // quoted, booleans shown bare, e.g. (default true).
    if (!d.empty() && d != "0" && d != "false") {
      out += fmt::format(" (default {})", option->is_bool ? d : util::Quote(d));
    }
    out += "\n";
  }
  return out;
}

}  // namespace taviro::app
