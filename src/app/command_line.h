#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace taviro::app {

// A set of named command-line options: booleans and texts, each with a long name, an
// optional one-letter short form, a default and a help text. Parse() reads an argument
// vector with these rules:
//   - "", "-" and anything not starting with "-" are set aside (Arguments()); "--" ends
//     option reading and everything after it is set aside too;
//   - "--name=value" / "--name": a long option; its value only through "=", a bare
//     boolean is true, a bare text option is an error;
//   - "-abc": short letters, left to right; a boolean letter takes no value, a text
//     letter takes the rest of the group, or the next argument when it ends the group;
//   - boolean values: 1 t T TRUE true True / 0 f F FALSE false False;
//   - a repeated option keeps its last value; reading stops at the first error.
// Not thread-safe; define, parse and read from one thread.
class OptionSet {
 public:
  // `name` is shown in the usage listing (normally the invocation name).
  explicit OptionSet(std::string name);
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Define an option. `short_letter` 0 means none. REQUIRES: the long name is not empty,
  // does not start with "-", has no "=", and neither it nor the letter is taken.
  void DefineBool(std::string long_name, char short_letter, bool default_value, std::string help);
  void DefineText(std::string long_name, char short_letter, std::string default_value,
                  std::string help);

  // Reads `args` (without the invocation name). On failure the Status message is the
  // text to show the user, e.g. "unknown flag: --bogus"; values set before the error
  // keep their new values.
  util::Status Parse(const std::vector<std::string>& args);

  // The current value of a defined option. REQUIRES: `long_name` is defined with that kind.
  bool BoolValue(std::string_view long_name) const;
  const std::string& TextValue(std::string_view long_name) const;

  // The non-option arguments, in order.
  const std::vector<std::string>& Arguments() const { return arguments_; }

  // The usage listing: "Usage of NAME:\n" ("Usage:\n" when the name is empty), then per
  // option in byte order of the long names:
  //   "  -c, --coordinator string\n    \tAddress of a Coordinator node (default \"x\")\n".
  std::string Usage() const;

 private:
  struct Option {
    std::string long_name;
    char short_letter = 0;
    bool is_bool = false;
    std::string help;
    std::string default_text;  // The default as the usage listing shows it.
    bool bool_value = false;
    std::string text_value;
  };

  Option* FindLong(std::string_view long_name);
  Option* FindShort(char letter);
  const Option& Get(std::string_view long_name) const;
  // Parses one long argument ("--..."), one group of short letters ("-..."); the group
  // may consume the next argument, advancing `*next`.
  util::Status ParseLong(const std::string& arg);
  util::Status ParseShortGroup(const std::string& arg, const std::vector<std::string>& args,
                               size_t* next);

  std::string name_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::string> arguments_;
};

// Reads a boolean option value; the error text names the conversion and quotes the
// value: strconv.ParseBool: parsing "maybe": invalid syntax
util::Status ParseBoolText(std::string_view text, bool* value);

}  // namespace taviro::app
