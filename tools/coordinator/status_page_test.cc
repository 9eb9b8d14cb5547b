#include "tools/coordinator/status_page.h"

#include <gtest/gtest.h>

#include "model/duration_text.h"
#include "tools/coordinator/http_server.h"

namespace taviro::coordinator_server {
namespace {

StatusSnapshot HostileSnapshot() {
  StatusSnapshot snapshot;
  snapshot.now = model::Time::FromUnixNanos(1'700'000'100 * model::kSecond);
  snapshot.strip_start = 1'699'996'560;
  SubjectView subject;
  subject.subject.name = "<script>alert(1)</script>";
  subject.subject.roles = {"\"><img src=x onerror=alert(2)>"};
  CheckView check;
  check.check.name = "it's & <b>bold</b>";
  check.check.type = model::CheckType::kExec;
  check.check.interval = 10;
  check.latest = StoredResult{};
  check.latest->status = model::CheckStatus::kCritical;
  check.latest->time = model::Time::FromUnixNanos(1'700'000'000 * model::kSecond);
  check.strip.resize(60);
  check.strip[59] = {3, model::CheckStatus::kWarning};
  check.last_hour = 3;
  subject.checks.push_back(check);
  snapshot.subjects.push_back(subject);
  return snapshot;
}

TEST(StatusPageTest, EscapesEveryTextFromAgentsAndConfiguration) {
  std::string html = RenderStatusHtml(HostileSnapshot());
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>bold"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  EXPECT_NE(html.find("it&#39;s &amp; &lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  // Badge, age (100 s, more than three intervals: late) and the strip's last cell.
  EXPECT_NE(html.find("<span class=\"badge s-critical\">Critical</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"late\">1m 40s</span>"), std::string::npos);
  EXPECT_NE(html.find("3 results, worst Warning"), std::string::npos);
  // The page refreshes itself.
  EXPECT_NE(html.find("setInterval"), std::string::npos);
}

TEST(StatusPageTest, JsonViewCarriesTheDataAndSurvivesBadUtf8) {
  StatusSnapshot snapshot = HostileSnapshot();
  snapshot.subjects[0].checks[0].check.name = "bad \xff byte";
  std::string json = RenderStatusJson(snapshot);
  EXPECT_NE(json.find("\"name\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"status_name\":\"Critical\""), std::string::npos);
  EXPECT_NE(json.find("\"age_seconds\":100"), std::string::npos);
  EXPECT_NE(json.find("\"last_hour\":3"), std::string::npos);
}

TEST(StatusPageTest, FormatsAges) {
  struct Row {
    int64_t seconds;
    const char* text;
  };
  const Row rows[] = {{-1, "in the future"}, {0, "0s"},       {59, "59s"},        {60, "1m 0s"},
                      {3599, "59m 59s"},     {3600, "1h 0m"}, {86399, "23h 59m"}, {90000, "1d 1h"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(FormatAge(row.seconds), row.text);
  }
}

TEST(LogSafeTest, KeepsRequestTextFromForgingLogLines) {
  struct Row {
    std::string text;
    bool target;
    std::string logged;
  };
  const Row rows[] = {
      {"/configuration/web01?roles=a,b", true, "/configuration/web01?roles=a,b"},
      {"/x\r\n2024/01/01 fake line", true, "/x\\x0d\\x0a2024/01/01 fake line"},
      {"/\"quoted\"\\", true, "/\\x22quoted\\x22\\x5c"},
      {"/\xc3\xa9", true, "/\\xc3\\xa9"},
      {"unknown subject \"h\xc3\xa9\"", false, "unknown subject \"h\xc3\xa9\""},
      {"uuid: bad\ntext", false, "uuid: bad\\x0atext"},
      {std::string(250, 'a'), true, std::string(200, 'a') + "..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(LogSafe(row.text, row.target), row.logged);
  }
}

}  // namespace
}  // namespace taviro::coordinator_server
