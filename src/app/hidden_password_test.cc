#include "app/hidden_password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taviro::app {
namespace {

TEST(HidePasswordsInArgumentsTest, OverwritesOnlyPasswordsInPlace) {
  struct Row {
    std::string arg;
    std::string shown;
  };
  const Row rows[] = {
      {"--coordinator=https://agent:s3cr%40t@c1:13100",
       "--coordinator=https://agent:xxxxxxxx@c1:13100"},
      {"https://agent:pw@[::1]:13100/", "https://agent:xx@[::1]:13100/"},
      {"https://agent@c1:13100", "https://agent@c1:13100"},
      {"https://c1:13100/a:b@c", "https://c1:13100/a:b@c"},
      {"c1:13100", "c1:13100"},
      {"a:b@c1", "a:b@c1"},  // no scheme: refused at start, not a URL to scrub
      {"-n", "-n"},
      {"x://u:1@h y://v:22@k", "x://u:x@h y://v:xx@k"},
  };
  std::vector<std::string> storage{"taviro-agent:p@x"};  // argv[0] is left alone
  for (const Row& row : rows) storage.push_back(row.arg);
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  HidePasswordsInArguments(static_cast<int>(storage.size()), argv.data());
  EXPECT_STREQ(argv[0], "taviro-agent:p@x");
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_STREQ(argv[i + 1], rows[i].shown.c_str());
}

}  // namespace
}  // namespace taviro::app
