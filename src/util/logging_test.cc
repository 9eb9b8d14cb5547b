#include "util/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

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

// Text a peer sent (an error body, a check name) must not end its line and forge one
// of the agent's own, in the log as written or in the capture.
TEST(LogTest, PeerTextCannotStartALineOfItsOwn) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  std::vector<std::string> captured;
  {
    LogCapture capture;
    Logf("{} => {}\n", "http://u:pw@c/x",
         "400 Bad Request: no\n2026/12/17 10:00:00 Recorded x result 1\r\n");
    LogLines({"Configured and running.", "Configuration: [web\nRecorded y result 0]"});
    captured = capture.Messages();
  }
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  std::rewind(file);
  std::string written;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) written.append(buffer, n);
  std::fclose(file);

  const std::string first =
      R"(http://u:xxxxx@c/x => 400 Bad Request: no\n2026/12/17 10:00:00 Recorded x result 1\r\n)";
  const std::string second = "Configured and running.";
  const std::string third = R"(Configuration: [web\nRecorded y result 0])";
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = written.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(written.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u) << written;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, prefix, std::regex_constants::match_continuous));
  EXPECT_EQ(lines[0].substr(m.length()), first);
  ASSERT_TRUE(std::regex_search(lines[1], m, prefix, std::regex_constants::match_continuous));
  EXPECT_EQ(lines[1].substr(m.length()), second);
  EXPECT_EQ(lines[2], third);  // the second line of one message has no prefix
  EXPECT_EQ(captured, (std::vector<std::string>{first, second + "\n" + third}));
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
