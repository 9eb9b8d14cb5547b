/*
 * Checks the renderers on hand-built snapshots. HostileSnapshot puts markup and quotes into every
 * text that comes from agents or configuration. The tests look for escaped forms and for the
 * absence of raw tags in the HTML, a replacement character in the JSON, problems ordered first
 * with their liveness columns, pager ranges and links across a table of pages, FormatAge
 * boundaries and LogSafe's escaping of request text.
 */
#include "tools/coordinator/status_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "model/duration_text.h"
#include "tools/coordinator/http_server.h"

namespace taviro::coordinator_server {
namespace {

StatusSnapshot HostileSnapshot() {
  StatusSnapshot snapshot;
  // now is 100 s after the latest result set below, and strip_start lies 3540 s before now.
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
  // Only the last of 60 buckets holds results: 3 of them, worst Warning, which the cell's title
  // must spell out.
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
  // A 0xff byte is never valid UTF-8, so the dump must write U+FFFD, whose UTF-8 bytes EF BF BD
  // the next line looks for.
  snapshot.subjects[0].checks[0].check.name = "bad \xff byte";
  std::string json = RenderStatusJson(snapshot);
  EXPECT_NE(json.find("\"name\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"status_name\":\"Critical\""), std::string::npos);
  EXPECT_NE(json.find("\"age_seconds\":100"), std::string::npos);
  EXPECT_NE(json.find("\"last_hour\":3"), std::string::npos);
}

TEST(StatusPageTest, ShowsWhetherEachSubjectIsHeardFromAndPutsProblemsFirst) {
  StatusSnapshot snapshot;
  snapshot.now = model::Time::FromUnixNanos(1'700'000'100 * model::kSecond);
  auto subject = [&](const char* name, Liveness state, bool heartbeat, std::optional<int64_t> age,
                     model::CheckStatus status) {
    SubjectView view;
    view.subject.name = name;
    // Every subject has limit_seconds 25; only the state, the heartbeat flag and the age differ.
    view.liveness = {state, heartbeat, age, 25};
    CheckView check;
    check.check.name = std::string(name) + " check";
    check.latest = StoredResult{};
    check.latest->status = status;
    check.latest->time = snapshot.now;
    view.checks.push_back(check);
    snapshot.subjects.push_back(view);
  };
  // In name order, as the store lists them.
  subject("a-fine", Liveness::kUp, true, 3, model::CheckStatus::kOk);
  subject("b-critical", Liveness::kUp, false, 4, model::CheckStatus::kCritical);
  subject("c-down", Liveness::kDown, true, 60, model::CheckStatus::kOk);
  subject("d-stale", Liveness::kStale, false, std::nullopt, model::CheckStatus::kOk);
  subject("e-warning", Liveness::kUp, false, 1, model::CheckStatus::kWarning);

  std::string html = RenderStatusHtml(snapshot);
  std::vector<size_t> at;
  // The snapshot lists subjects by name, but the page must show the down and stale ones first,
  // then critical, then warning, then the fine one.
  for (const char* name : {"c-down", "d-stale", "b-critical", "e-warning", "a-fine"}) {
    at.push_back(html.find(std::string("<h2>") + name + "</h2>"));
    ASSERT_NE(at.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_NE(html.find("<span class=\"live l-down\" title=\"down after 25s without a heartbeat\">"
                      "down</span> <span class=\"heard\">last heartbeat 1m 0s ago</span>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find(">stale</span> <span class=\"heard\">no result yet</span>"),
            std::string::npos);
  EXPECT_NE(html.find("<span class=\"live l-down\">1 down</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"live l-stale\">1 stale</span>"), std::string::npos);

  std::string json = RenderStatusJson(snapshot);
  // nlohmann::json writes object keys in sorted order by default, hence age_seconds first and
  // state last.
  EXPECT_NE(json.find("\"liveness\":{\"age_seconds\":60,\"heartbeat\":true,\"limit_seconds\":25,"
                      "\"state\":\"down\"}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"age_seconds\":null,\"heartbeat\":false,\"limit_seconds\":25,"
                      "\"state\":\"stale\""),
            std::string::npos);
}

TEST(StatusPageTest, PagerLinksToTheNeighbouringPagesAndSummaryCountsAll) {
  struct Row {
    std::optional<PageInfo> paging;
    const char* range;  // nullptr: no pager
    bool previous;
    bool next;
  };
  // PageInfo is page, pages and first. HostileSnapshot holds one subject, so each range ends at
  // first + 1.
  const Row rows[] = {
      {std::nullopt, nullptr, false, false},
      {PageInfo{1, 1, 0}, nullptr, false, false},
      {PageInfo{1, 3, 0}, "subjects 1&ndash;1 of 250 &middot; page 1 of 3", false, true},
      {PageInfo{2, 3, 100}, "subjects 101&ndash;101 of 250 &middot; page 2 of 3", true, true},
      {PageInfo{3, 3, 200}, "subjects 201&ndash;201 of 250 &middot; page 3 of 3", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range ? row.range : "none");
    StatusSnapshot snapshot = HostileSnapshot();
    snapshot.paging = row.paging;
    StatusSummary summary;
    // The summary claims 250 subjects even though the page holds one; its counts must be shown as
    // given, not recomputed.
    summary.subjects = 250;
    summary.checks = 500;
    summary.by_status = {400, 0, 0, 0, 100};
    summary.down = 7;
    snapshot.summary = summary;
    std::string html = RenderStatusHtml(snapshot);
    EXPECT_NE(html.find("250 subjects, 500 checks"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"badge s-ok\">400 OK</span>"), std::string::npos) << html;
    EXPECT_NE(html.find("<span class=\"live l-down\">7 down</span>"), std::string::npos);
    EXPECT_EQ(html.find("<nav class=\"pager\">") != std::string::npos, row.range != nullptr);
    if (row.range != nullptr) {
      EXPECT_NE(html.find(row.range), std::string::npos) << html;
    }
    // Without paging the checks use page 1, so they look for ?page=0 and ?page=2, and both must be
    // absent.
    const int page = row.paging ? row.paging->page : 1;
    EXPECT_EQ(
        html.find(fmt::format("href=\"?page={}\" rel=\"prev\"", page - 1)) != std::string::npos,
        row.previous);
    EXPECT_EQ(
        html.find(fmt::format("href=\"?page={}\" rel=\"next\"", page + 1)) != std::string::npos,
        row.next);
  }
  // The reload keeps the page it shows.
  EXPECT_NE(RenderStatusHtml(HostileSnapshot()).find("location.pathname + location.search"),
            std::string::npos);
}

TEST(StatusPageTest, FormatsAges) {
  struct Row {
    int64_t seconds;
    const char* text;
  };
  // Rows sit on each unit boundary and one second below it.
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
  // Per these rows, with the target flag set, control bytes, quotes, backslashes and non-ASCII
  // bytes become \xNN, and text past 200 characters is cut with "...". Without the flag, quotes
  // and UTF-8 stay while control bytes are still escaped.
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
