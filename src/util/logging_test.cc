#include "util/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace taviro::util {
namespace {

TEST(MaskUrlPasswordsTest, HidesOnlyPasswords) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"no url here", "no url here"},
      {"http://host/x", "http://host/x"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://user:secret@host/x", "http://user:xxxxx@host/x"},
      {"GET https://u:p%40ss@h:8080/a?b=c@d failed", "GET https://u:xxxxx@h:8080/a?b=c@d failed"},
      {"a http://u:p@h b ftp://x:y@z", "a http://u:xxxxx@h b ftp://x:xxxxx@z"},
      {"http://host:80/p@q", "http://host:80/p@q"},
      {"://", "://"},
      {"x://:@", "x://:xxxxx@"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(MaskUrlPasswords(row.in), row.out);
  }
}

TEST(LogTest, CapturesMaskedMessagesWithoutLineEnd) {
  LogCapture capture;
  capture.set_echo(false);
  Log("Executing check disk\n");
  Logf("{} => {}", "http://a:b@c/x", "refused");
  EXPECT_TRUE(capture.Has("Executing check disk"));
  EXPECT_TRUE(capture.Has("http://a:xxxxx@c/x => refused"));
}

TEST(LogTest, PrefixHasDateAndTime) {
  std::string prefix = LogPrefix(0);
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << prefix;
}

TEST(LogTest, PrefixDigitsInUtc) {
  // The digits are written by hand: pin them for known instants (zero padding, a
  // four-digit year, the last second of a day).
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    long long seconds;
    const char* prefix;
  } rows[] = {
      {0, "1970/01/01 00:00:00 "},
      {1700000000, "2023/11/14 22:13:20 "},
      {253402300799, "9999/12/31 23:59:59 "},
      {951868799, "2000/02/29 23:59:59 "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(LogPrefix(row.seconds), row.prefix);
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace taviro::util
