/*
 * Checks how ParseCommandLine fills Options, both from accepted command lines and by refusing bad
 * ones. Each test walks a table of argument lists. Accepted lists cover long options, short
 * options, "--name=value" options, defaults and help. Refused lists must fail with a message that
 * contains a given fragment.
 */
#include "tools/coordinator/command_line.h"

#include <gtest/gtest.h>

namespace taviro::coordinator_server {
namespace {

TEST(CommandLineTest, ParsesOptionsInBothForms) {
  struct Row {
    std::vector<std::string> args;
    std::string config, db, listen;
    bool help;
    // Rows that leave this out expect the default of 7, so only the last row, which passes
    // "--retention-days=0", checks a value other than the default.
    int retention_days = 7;
  };
  // "--help" and "-h" rows parse without "--config", while the "--check-config c.json" row expects
  // the default paths and an empty config_path.
  const Row rows[] = {
      {{"--config", "c.json"}, "c.json", "taviro-coordinator.db", "127.0.0.1:13100", false},
      {{"-c", "c.json", "-d", "x.db", "-l", "0.0.0.0:80"}, "c.json", "x.db", "0.0.0.0:80", false},
      {{"--config=c.json", "--db=x.db", "--listen=[::1]:0"}, "c.json", "x.db", "[::1]:0", false},
      {{"--help"}, "", "taviro-coordinator.db", "127.0.0.1:13100", true},
      {{"-h", "--listen", "localhost:1"}, "", "taviro-coordinator.db", "localhost:1", true},
      {{"--check-config", "c.json"}, "", "taviro-coordinator.db", "127.0.0.1:13100", false},
      {{"-c", "c.json", "--db", "host=db1 dbname=taviro", "--retention-days=0"},
       "c.json",
       "host=db1 dbname=taviro",
       "127.0.0.1:13100",
       false,
       0},
  };
  for (const Row& row : rows) {
    // Failures are labelled by the row's first argument, or by "" when the argument list is empty.
    SCOPED_TRACE(row.args.size() > 0 ? row.args[0] : "");
    Options options;
    util::Status s = ParseCommandLine(row.args, &options);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(options.config_path, row.config);
    EXPECT_EQ(options.db_path, row.db);
    // The address is compared through String(), so the "[::1]:0" row also checks that an IPv6 host
    // keeps its brackets when printed.
    EXPECT_EQ(options.listen.String(), row.listen);
    EXPECT_EQ(options.help, row.help);
    EXPECT_EQ(options.retention_days, row.retention_days);
  }
}

TEST(CommandLineTest, RefusesBadCommandLines) {
  struct Row {
    std::vector<std::string> args;
    const char* message_part;
  };
  // The listen rows cover each refusal: no colon, an empty host, a port above 65535, a negative
  // port, a port with a non-digit, and an unbracketed IPv6 host.
  const Row rows[] = {
      {{}, "--config is required"},
      {{"--db", "x.db"}, "--config is required"},
      {{"-c"}, "-c needs a value"},
      {{"--check-config"}, "--check-config needs a value"},
      {{"--config="}, "--config needs a value"},
      {{"-c", "a", "--port", "1"}, "unknown argument \"--port\""},
      {{"-c", "a", "stray"}, "unknown argument \"stray\""},
      {{"-c", "a", "-l", "13100"}, "expected host:port"},
      {{"-c", "a", "-l", ":13100"}, "the host is empty"},
      {{"-c", "a", "-l", "h:65536"}, "the port must be"},
      {{"-c", "a", "-l", "h:-1"}, "the port must be"},
      {{"-c", "a", "-l", "h:12x"}, "the port must be"},
      {{"-c", "a", "-l", "::1:80"}, "in brackets"},
      {{"-c", "a", "--retention-days", "-1"}, "bad --retention-days \"-1\""},
      {{"-c", "a", "--retention-days=7d"}, "a whole number of days"},
      {{"-c", "a", "--retention-days=36501"}, "a whole number of days"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message_part);
    Options options;
    util::Status s = ParseCommandLine(row.args, &options);
    ASSERT_FALSE(s.ok());
    // Only a fragment of the message is required to appear, so wording around it may change
    // without breaking the test.
    EXPECT_NE(s.message().find(row.message_part), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace taviro::coordinator_server
