/*
 * Checks ReadCommandLine and OptionSet against exact expectations. One table runs each argument
 * list after a fixed invocation name. It compares the chosen action and the error text, and for
 * non-error rows also the three text options. Another table compares the whole usage listing byte
 * for byte for several invocation names. The last two tests build small option sets to pin the
 * default-shown rules and which arguments are kept as plain ones.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/agent_options.h"

namespace taviro::app {
namespace {

using Action = CommandLineOutcome::Action;

// Brackets each argument so empty strings stay visible in the trace; {"", "-"} becomes "[][-]".
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Actions are compared by name so a failed expectation prints a readable word rather than an enum
// value.
const char* ActionName(Action action) {
  switch (action) {
    case Action::kStart:
      return "start";
    case Action::kPrintUsage:
      return "usage";
    case Action::kPrintVersion:
      return "version";
    case Action::kBadCommandLine:
      return "bad";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// The last three fields default to the parser's own defaults, so most rows list only what they
// change.
struct Row {
  std::vector<std::string> args;  // after the invocation name
  Action action;
  std::string error;  // for kBadCommandLine
  std::string name = "";
  std::string coordinator = "localhost:13100";
  std::string roles = "default";
};

TEST(ReadCommandLineTest, Table) {
  // Notable rows: "-vn web01" sets version and then takes web01 for n; "--help --help=false" ends
  // in kStart because the last value wins; "-h=false" fails because a group has no '=' syntax.
  const Row rows[] = {
      // Defaults, and non-option arguments set aside anywhere.
      {{}, Action::kStart, ""},
      {{"", "-", "word", "-n", "web01", "more"}, Action::kStart, "", "web01"},
      // The ways to give a name.
      {{"--name=web01"}, Action::kStart, "", "web01"},
      {{"-n", "web01"}, Action::kStart, "", "web01"},
      {{"-nweb01"}, Action::kStart, "", "web01"},
      {{"-n=x"}, Action::kStart, "", "=x"},
      {{"--name=a=b"}, Action::kStart, "", "a=b"},
      {{"--name="}, Action::kStart, "", ""},
      {{"-n", ""}, Action::kStart, "", ""},
      {{"--name=a", "-n", "b"}, Action::kStart, "", "b"},
      // A last text letter takes the next argument whatever it looks like.
      {{"-n", "--help"}, Action::kStart, "", "--help"},
      {{"-n", "--"}, Action::kStart, "", "--"},
      {{"-vn", "web01"}, Action::kPrintVersion, "", "web01"},
      {{"-c", "10.0.0.1:1", "-rweb,db"}, Action::kStart, "", "", "10.0.0.1:1", "web,db"},
      {{"--coordinator=h:2", "--roles="}, Action::kStart, "", "", "h:2", ""},
      // --help wins over --version; the whole line is read first.
      {{"-hv"}, Action::kPrintUsage, ""},
      {{"-vh"}, Action::kPrintUsage, ""},
      {{"--version", "--help"}, Action::kPrintUsage, ""},
      {{"--version", "extra", "words"}, Action::kPrintVersion, ""},
      {{"--help=false", "--version"}, Action::kPrintVersion, ""},
      {{"--help", "--help=false"}, Action::kStart, ""},
      {{"--help=1"}, Action::kPrintUsage, ""},
      {{"--help=T"}, Action::kPrintUsage, ""},
      {{"--help=TRUE"}, Action::kPrintUsage, ""},
      {{"--help=True"}, Action::kPrintUsage, ""},
      {{"--help=t", "--help=F"}, Action::kStart, ""},
      {{"--version=0", "--help=FALSE", "--help=False", "--version=f"}, Action::kStart, ""},
      // "--" ends option reading.
      {{"--", "--help"}, Action::kStart, ""},
      {{"--", "-n", "x"}, Action::kStart, ""},
      // Errors, each with its exact message.
      {{"--name", "web01"}, Action::kBadCommandLine, "flag needs an argument: --name"},
      {{"--help=maybe"},
       Action::kBadCommandLine,
       "invalid argument \"maybe\" for --help=maybe: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"--version="},
       Action::kBadCommandLine,
       "invalid argument \"\" for --version=: strconv.ParseBool: parsing \"\": invalid syntax"},
      {{"--help=a\tb\"c"},
       Action::kBadCommandLine,
       "invalid argument \"a\\tb\\\"c\" for --help=a\tb\"c: strconv.ParseBool: parsing "
       "\"a\\tb\\\"c\": invalid syntax"},
      {{"--help=yes"},
       Action::kBadCommandLine,
       "invalid argument \"yes\" for --help=yes: strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
      {{"-h=false"}, Action::kBadCommandLine, "unknown shorthand flag: '=' in -h=false"},
      {{"--help", "--bogus"}, Action::kBadCommandLine, "unknown flag: --bogus"},
      {{"--bogus=1"}, Action::kBadCommandLine, "unknown flag: --bogus"},
      {{"--Help"}, Action::kBadCommandLine, "unknown flag: --Help"},
      {{"-x"}, Action::kBadCommandLine, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, Action::kBadCommandLine, "unknown shorthand flag: 'x' in -hx"},
      {{"-\x01"}, Action::kBadCommandLine, "unknown shorthand flag: '\\x01' in -\x01"},
      {{"-'"}, Action::kBadCommandLine, "unknown shorthand flag: '\\'' in -'"},
      {{"-\xc3\xa9"}, Action::kBadCommandLine, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"},
      {{"-n"}, Action::kBadCommandLine, "flag needs an argument: 'n' in -n"},
      {{"-hn"}, Action::kBadCommandLine, "flag needs an argument: 'n' in -hn"},
      {{"---x"}, Action::kBadCommandLine, "bad flag syntax: ---x"},
      {{"---"}, Action::kBadCommandLine, "bad flag syntax: ---"},
      {{"--=x"}, Action::kBadCommandLine, "bad flag syntax: --=x"},
      // Reading stops at the first error: what follows is not looked at.
      {{"--bogus", "--name"}, Action::kBadCommandLine, "unknown flag: --bogus"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Join(row.args));
    // Each row gets an invocation name first because ReadCommandLine drops argv[0].
    std::vector<std::string> argv = {"taviro-agent"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    CommandLineOutcome outcome = ReadCommandLine(argv);
    EXPECT_STREQ(ActionName(outcome.action), ActionName(row.action));
    EXPECT_EQ(outcome.error, row.error);
    // Options are not compared on error rows, since values set before the error may already have
    // changed.
    if (row.action == Action::kBadCommandLine) continue;
    EXPECT_EQ(outcome.options.name, row.name);
    EXPECT_EQ(outcome.options.coordinator, row.coordinator);
    EXPECT_EQ(outcome.options.roles, row.roles);
  }
}

// Entries are in long-name byte order. Name shows no default because its default is empty, and
// both booleans show none because theirs is false.
constexpr const char* kUsageEntries =
    "  -c, --coordinator string\n"
    "    \tAddress of a Coordinator node (default \"localhost:13100\")\n"
    "  -h, --help\n"
    "    \tPrint usage information\n"
    "  -n, --name string\n"
    "    \tSubject's unique name (default hostname)\n"
    "  -r, --roles string\n"
    "    \tComma-separated list of roles to bootstrap to (default \"default\")\n"
    "  -v, --version\n"
    "    \tPrint version information and exit\n";

TEST(ReadCommandLineTest, UsageListingByteForByte) {
  // An empty argv gives an empty OptionSet name and so the bare "Usage:\n" heading, just like an
  // empty invocation name.
  const struct {
    std::vector<std::string> argv;
    std::string first_line;
  } rows[] = {
      {{"/usr/bin/taviro-agent", "--help"}, "Usage of /usr/bin/taviro-agent:\n"},
      {{"", "--help"}, "Usage:\n"},
      {{}, "Usage:\n"},
      // The usage listing shown after an error is the same listing.
      {{"taviro-agent", "--bogus"}, "Usage of taviro-agent:\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Join(row.argv));
    // The --bogus row shows that the usage stored on a bad command line is the same full listing.
    EXPECT_EQ(ReadCommandLine(row.argv).usage, row.first_line + kUsageEntries);
  }
}

// Five options defined out of order pin several rules: sorting, the prefix with and without a
// letter, and " string" only on text options. They also pin default hiding: "0" and "false" are
// hidden even as text, true shows bare, and "a\"b\n" shows quoted with escapes.
TEST(OptionSetTest, DefaultPartRules) {
  OptionSet set("prog");
  set.DefineText("zero", 0, "0", "Zero text");
  set.DefineBool("on", 'o', true, "On by default");
  set.DefineText("quoted", 'q', "a\"b\n", "Odd default");
  set.DefineBool("off", 0, false, "Off by default");
  set.DefineText("false-text", 0, "false", "False text");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  --false-text string\n    \tFalse text\n"
            "  --off\n    \tOff by default\n"
            "  -o, --on\n    \tOn by default (default true)\n"
            "  -q, --quoted string\n    \tOdd default (default \"a\\\"b\\n\")\n"
            "  --zero string\n    \tZero text\n");
}

TEST(OptionSetTest, KeepsNonOptionArguments) {
  OptionSet set("prog");
  set.DefineBool("verbose", 'v', false, "");
  // "" and "-" are plain arguments and "-v" before "--" sets verbose; the "-v" and "--x" after
  // "--" are kept as plain.
  ASSERT_TRUE(set.Parse({"a", "-v", "", "-", "b", "--", "-v", "--x"}).ok());
  EXPECT_EQ(set.Arguments(), (std::vector<std::string>{"a", "", "-", "b", "-v", "--x"}));
}

}  // namespace
}  // namespace taviro::app
