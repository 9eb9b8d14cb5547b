/*
 * Tests CoordinatorClient through a real CurlTransport against local TestHttpServer instances and
 * a refusing port, capturing log lines with LogCapture (echo off) so they can be checked exactly.
 * Each test calls GetObject or SendObject, then checks the returned Status, the caller's record,
 * the Expires instant, the SendReport fields and the logged lines. Endpoint order comes from
 * EndpointOrder's process-wide shuffle, so the failover tests repeat a call until the order they
 * need turns up. The fixture shares one transport and client across a test; AttemptTimeLimit and
 * the death test build their own.
 */
#include "coordinator/coordinator_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_http_server.h"
#include "model/json_codec.h"
#include "platform/build_target.h"
#include "util/logging.h"

namespace taviro::coordinator {
namespace {

using testing::RecordedRequest;
using testing::ServerReply;
using testing::TestHttpServer;

// An IMF-fixdate served in Expires headers; kExpiresUnix is the same instant in Unix seconds,
// which GetOnce's ParseHttpDate must yield.
constexpr char kExpires[] = "Tue, 02 Jan 2024 03:04:05 GMT";
constexpr int64_t kExpiresUnix = 1704164645;

// A complete AgentConfig answer; results are compared with Decoded(kConfigJson) as records, while
// the "[DEBUG] Config:" line must hold this text byte for byte, since GetOnce logs the body
// unchanged.
const std::string kConfigJson =
    R"({"ID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Name":"host1","Coordinators":["c1:13100"],)"
    R"("Checks":[{"ID":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","Name":"web","Type":2,)"
    R"("Parameters":{"url":"http://127.0.0.1/"},"Interval":30,"Roles":["default"],"Tags":[],)"
    R"("Modified":"2024-01-02T03:04:05Z"}],"Modified":"2024-01-02T03:04:05Z"})";

// The caller's record before a fetch: a check with a parameter that fresh answers lack.
model::AgentConfig OldConfig() {
  model::AgentConfig c;
  c.name = "old";
  c.coordinators = {"old:1"};
  model::Check check;
  check.name = "legacy";
  // The "extra" parameter is absent from every answer, so its survival would show that a fetch
  // merged parameter maps instead of replacing the record.
  check.parameters = {{"url", "http://old/"}, {"extra", "gone-after-refresh"}};
  c.checks.push_back(check);
  return c;
}

// Uses EXPECT rather than ASSERT because ASSERT_* only compiles in void functions; a bad decode
// fails the test but still returns the partly filled record.
model::AgentConfig Decoded(const std::string& json) {
  model::AgentConfig c;
  util::Status s = model::DecodeJson(json, &c);
  EXPECT_TRUE(s.ok()) << s.message();
  return c;
}

// Always encodable, with fixed subject and check ids and a fresh id and time, so a send here fails
// only through the transport or the answer's status.
model::CheckResult SomeResult() {
  model::CheckResult r;
  EXPECT_TRUE(
      model::ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", &r.subject_check.subject_id).ok());
  EXPECT_TRUE(
      model::ParseUuid("6ba7b811-9dad-11d1-80b4-00c04fd430c8", &r.subject_check.check_id).ok());
  r.id = model::NewTimeUuid();
  r.time = model::Time::Now();
  r.status = model::CheckStatus::kOk;
  return r;
}

// Every call gives the same address, so a list may hold it twice; attempts to it fail with
// "Connection refused".
std::string RefusingEndpoint() { return "127.0.0.1:" + std::to_string(testing::RefusingPort()); }

// One log line of the form "<prefix><url> in <duration>".
bool IsTimedLine(const std::string& line, const std::string& prefix, const std::string& url) {
  // Accepts a single number with a unit, or whole minutes plus seconds; both alternatives are
  // anchored, so "12ms" matches but "12 ms" or "12ms." does not.
  static const std::regex duration(R"(^[0-9.]+(ns|µs|ms|s)$|^[0-9]+m[0-9.]+s$)");
  const std::string head = prefix + url + " in ";
  // rfind with position 0 can only match at the start, so this is a starts-with test.
  return line.rfind(head, 0) == 0 && std::regex_match(line.substr(head.size()), duration);
}

class CoordinatorClientTest : public ::testing::Test {
 protected:
  // log_ is declared before transport_ and client_, so it is built first and destroyed last,
  // capturing everything they log during the test.
  CoordinatorClientTest() : transport_(Options()), client_(transport_) { log_.set_echo(false); }

  static platform::CurlTransportOptions Options() {
    platform::CurlTransportOptions o;
    // A generous per-attempt limit so slow machines do not fail the tests; AttemptTimeLimit uses
    // its own transport with 200 ms instead.
    o.attempt_timeout = std::chrono::seconds(10);
    return o;
  }

  util::LogCapture log_;
  platform::CurlTransport transport_;
  CoordinatorClient client_;
};

TEST_F(CoordinatorClientTest, EmptyEndpointListSendsAndLogsNothing) {
  model::AgentConfig config = OldConfig();
  model::Time expires;
  // Fetch sets *expires to the current time before TryEndpoints returns NoEndpoints, which is why
  // expires is non-zero though nothing was sent.
  util::Status s = client_.GetObject("/configuration/x", {}, {}, &config, &expires);
  EXPECT_EQ(s.message(), "No endpoints provided.");
  EXPECT_EQ(config, OldConfig());
  EXPECT_FALSE(expires.IsZero());  // the current time

  s = client_.SendObject("POST", "/checkresults", {}, SomeResult());
  EXPECT_EQ(s.message(), "No endpoints provided.");
  // Checked before encoding: even a record that cannot be encoded is no failure here.
  model::CheckResult unencodable = SomeResult();
  // SendObject checks for an empty list before EncodeJson, so LogFatal never runs here; the death
  // test below sends the same kind of record to a real address.
  unencodable.time.unix_seconds = 253402300800;  // year 10000
  s = client_.SendObject("POST", "/checkresults", {}, unencodable);
  EXPECT_EQ(s.message(), "No endpoints provided.");
  // Neither NoEndpoints path logs, so the fixture capture must still be empty.
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(CoordinatorClientTest, FetchFailsOverAndLogsEveryAttempt) {
  TestHttpServer server([](const RecordedRequest&) {
    return ServerReply{200, "OK", {{"Expires", kExpires}}, kConfigJson};
  });
  // The live endpoint sits between two refusing ones; the loop waits for a shuffle that tries it
  // last, so both refusals are logged.
  const std::vector<std::string> endpoints = {RefusingEndpoint(), server.HostPort(),
                                              RefusingEndpoint()};
  bool live_came_last = false;
  // With a uniform shuffle the live endpoint comes last in one call out of three, so 30 calls all
  // missing that order has odds of (2/3)^30, about 5e-6.
  for (int call = 0; call < 30 && !live_came_last; ++call) {
    SCOPED_TRACE(call);
    util::LogCapture log;
    log.set_echo(false);
    model::AgentConfig config = OldConfig();
    model::Time expires;
    util::Status s = client_.GetObject("/configuration/host1", {}, endpoints, &config, &expires);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(config, Decoded(kConfigJson));
    EXPECT_EQ(expires.unix_seconds, kExpiresUnix);
    // Each refusing endpoint tried first: a "Received" line, then its error line.
    const auto lines = log.Messages();
    size_t i = 0;
    int refused = 0;
    // Fetch logs a "Received object from" line even for a failed attempt, then its " => " error
    // line; pairs are consumed until the next line carries no error.
    while (i + 1 < lines.size() && lines[i + 1].find(" => ") != std::string::npos) {
      const std::string url = lines[i + 1].substr(0, lines[i + 1].find(" => "));
      EXPECT_TRUE(IsTimedLine(lines[i], "Received object from ", url)) << lines[i];
      // The transport's error reads Get "<url>": <reason>; only the prefix is pinned, by splicing
      // back the text after the first "\": ".
      EXPECT_EQ(lines[i + 1], url + " => Get \"" + url +
                                  "\": " + lines[i + 1].substr(lines[i + 1].find("\": ") + 3));
      EXPECT_NE(lines[i + 1].find("Connection refused"), std::string::npos) << lines[i + 1];
      i += 2;
      ++refused;
    }
    const std::string live = "http://" + server.HostPort() + "/configuration/host1";
    // After the refused pairs exactly two lines remain: the debug body, logged before decoding,
    // and the timed line of the attempt that succeeded.
    ASSERT_EQ(lines.size(), i + 2);
    EXPECT_EQ(lines[i], "[DEBUG] Config: " + kConfigJson);
    EXPECT_TRUE(IsTimedLine(lines[i + 1], "Received object from ", live)) << lines[i + 1];
    // Two refused pairs before success means the live endpoint was tried last.
    live_came_last = refused == 2;
  }
  EXPECT_TRUE(live_came_last);
}

TEST_F(CoordinatorClientTest, SendFailsOverAndLogsEveryAttempt) {
  TestHttpServer server([](const RecordedRequest&) {
    return ServerReply{204, "No Content", {}, ""};
  });
  const std::vector<std::string> endpoints = {RefusingEndpoint(), RefusingEndpoint(),
                                              server.HostPort()};
  const std::string live = "http://" + server.HostPort() + "/checkresults";
  bool live_came_last = false;
  for (int call = 0; call < 30 && !live_came_last; ++call) {
    SCOPED_TRACE(call);
    util::LogCapture log;
    log.set_echo(false);
    ASSERT_TRUE(client_.SendObject("POST", "/checkresults", endpoints, SomeResult()).ok());
    const auto lines = log.Messages();
    // SendEncoded logs one " => " line per failed attempt and one "Saved" line on success, so
    // three lines means both refusals came first.
    ASSERT_GE(lines.size(), 1u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      // Every line before the last is a refusal of a POST to the loopback address.
      EXPECT_NE(lines[i].find(" => Post \"http://127.0.0.1:"), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(IsTimedLine(lines.back(), "Saved object to ", live)) << lines.back();
    live_came_last = lines.size() == 3;
  }
  EXPECT_TRUE(live_came_last);

  // What a Coordinator sees: the headers in order and the encoded result.
  const RecordedRequest req = server.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/checkresults");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  // Built from the same parts as UserAgent(), which pins the format rather than just echoing the
  // function.
  EXPECT_EQ(req.Header("User-Agent"), "Taviro/0.4.1 (" + platform::OsName() + "; " +
                                          platform::ArchName() + ") " +
                                          platform::ToolchainVersion());
  model::CheckResult sent;
  EXPECT_TRUE(model::DecodeJson(req.body, &sent).ok()) << req.body;
}

TEST_F(CoordinatorClientTest, SendOutcomeByStatus) {
  // Atomic because the server's handler reads it on the server's thread while the loop below
  // changes it.
  std::atomic<int> status{200};
  TestHttpServer server([&](const RecordedRequest& req) -> ServerReply {
    // The 302's Location target always answers 200, so following the redirect ends in success.
    if (req.target == "/accepted") return {200, "OK", {}, ""};
    switch (status.load()) {
      case 500:
        return {500, "Internal Server Error", {}, "oops"};
      case 302:
        return {302, "Found", {{"Location", "/accepted"}}, ""};
      default:
        return {status.load(), "Whatever", {}, "not json at all"};
    }
  });
  const std::string url = "http://" + server.HostPort() + "/checkresults";
  struct Row {
    int status;
    bool ok;
    std::string logged;  // the last line, exactly, when not ok
  };
  // Order matters: the 200, 204 and 302 sends are requests 0 to 2, so requests[3] is the
  // redirect's follow-up.
  const Row rows[] = {
      {200, true, ""},
      {204, true, ""},
      {302, true, ""},  // followed as a GET without body
      {307, true, ""},  // not followed: an answer below 400
      {404, false, url + " => " + url + " returned 404 Whatever: not json at all"},
      {500, false, url + " => " + url + " returned 500 Internal Server Error: oops"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    status = row.status;
    util::LogCapture log;
    log.set_echo(false);
    util::Status s = client_.SendObject("POST", "/checkresults", {server.HostPort()}, SomeResult());
    EXPECT_EQ(s.ok(), row.ok) << s.message();
    if (!row.ok) {
      // AllEndpointsFailed gives an unavailable status with a fixed message; the attempt's own
      // reason appears only in the log.
      EXPECT_TRUE(s.IsUnavailable());
      EXPECT_EQ(s.message(), "All endpoints failed. See log for individual errors.");
      // The line is "<url> => " plus SendOnce's error, which itself starts with the URL, so the
      // URL appears twice.
      EXPECT_EQ(log.Messages().back(), row.logged);
    }
  }
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[3].method, "GET");  // the follow-up of the 302
  EXPECT_EQ(requests[3].target, "/accepted");
  EXPECT_TRUE(requests[3].body.empty());
}

TEST_F(CoordinatorClientTest, SendReportSaysWhichFailuresMayPass) {
  struct Row {
    // The server is still built for a 0 row, but the refusing address is used instead.
    int status;               // 0: the endpoint refuses connections
    const char* retry_after;  // header of the answer, or empty
    bool may_pass;
    std::optional<std::chrono::seconds> retry;
  } rows[] = {
      {0, "", true, std::nullopt},
      {500, "", true, std::nullopt},
      {502, "", true, std::nullopt},
      {408, "", true, std::nullopt},
      {429, "7", true, std::chrono::seconds(7)},
      {503, "5", true, std::chrono::seconds(5)},
      {503, "Wed, 01 Jan 2020 00:00:00 GMT", true, std::chrono::seconds(0)},  // in the past
      {503, "soon", true, std::nullopt},
      {500, "5", true, std::nullopt},  // only 429 and 503 set the wait
      {400, "", false, std::nullopt},
      {401, "", false, std::nullopt},
      {404, "", false, std::nullopt},
      {413, "", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.retry_after);
    // A fresh server per row; the handler reads `row` by reference, which stays valid until the
    // server goes away at the end of the iteration.
    TestHttpServer server([&](const RecordedRequest&) -> ServerReply {
      ServerReply reply{row.status, "Status", {}, "no"};
      // A non-empty C string has a non-zero first byte, so only rows with a value get a
      // Retry-After header.
      if (*row.retry_after) reply.headers.emplace_back("Retry-After", row.retry_after);
      return reply;
    });
    const std::string endpoint = row.status == 0 ? RefusingEndpoint() : server.HostPort();
    util::LogCapture log;
    log.set_echo(false);
    SendReport report;
    util::Status s = client_.SendObject("POST", "/checkresults", {endpoint}, SomeResult(),
                                        SendOptions{.quiet = true}, &report);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(report.may_pass, row.may_pass);
    EXPECT_EQ(report.retry_after, row.retry);
    EXPECT_NE(report.last_error.find("http://" + endpoint + "/checkresults"), std::string::npos)
        << report.last_error;
    EXPECT_TRUE(log.Messages().empty());  // quiet: the caller summarises
  }

  // One endpoint's final answer does not make another's outage final.
  TestHttpServer refusing([](const RecordedRequest&) -> ServerReply {
    return {400, "Bad", {}, ""};
  });
  SendReport report;
  util::Status s =
      client_.SendObject("POST", "/checkresults", {refusing.HostPort(), RefusingEndpoint()},
                         SomeResult(), SendOptions{}, &report);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(report.may_pass);
}

TEST_F(CoordinatorClientTest, RefusalQuotesOnlyTheStartOfTheBody) {
  std::atomic<int> row_index{0};
  struct Row {
    std::string body;
    size_t filler;       // 'x' bytes after `body`
    std::string quoted;  // what the error line shows after "returned 400 Bad Request: "
  };
  // The client keeps kQuotedErrorBytes + 1 = 1025 bytes of an error body, so QuotedStart sees one
  // byte past the cut and the body's total length.
  const std::string a1023(1023, 'a');
  const std::string a1022(1022, 'a');
  // 1024 + (8 << 20) = 8389632, the total of each row whose body is 1025 bytes plus 8388607 filler
  // bytes.
  const std::string total = std::to_string(1024 + (8 << 20)) + " bytes in all]";
  const Row rows[] = {
      {std::string(1024, 'a'), 0, std::string(1024, 'a')},
      {"", 8 << 20,
       std::string(1024, 'x') + "... [cut, " + std::to_string(8 << 20) + " bytes in all]"},
      // A character across the cut is left out whole, never split.
      {a1023 + "\xc3\xa9", (8 << 20) - 1, a1023 + "... [cut, " + total},
      {a1022 + "\xe2\x82\xac", (8 << 20) - 1, a1022 + "... [cut, " + total},
      {a1022 + "\xc3\xa9", (8 << 20),
       a1022 + "\xc3\xa9... [cut, " + std::to_string(1024 + (8 << 20)) + " bytes in all]"},
  };
  TestHttpServer server([&](const RecordedRequest&) -> ServerReply {
    const Row& row = rows[row_index.load()];
    // The fifth field sends `filler` 'x' bytes after the body, making the body far longer than the
    // client keeps.
    return {400, "Bad Request", {}, row.body, row.filler};
  });
  const std::string url = "http://" + server.HostPort() + "/checkresults";
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    row_index = static_cast<int>(i);
    util::LogCapture log;
    log.set_echo(false);
    EXPECT_FALSE(
        client_.SendObject("POST", "/checkresults", {server.HostPort()}, SomeResult()).ok());
    EXPECT_EQ(log.Messages().back(),
              url + " => " + url + " returned 400 Bad Request: " + rows[i].quoted);
  }
  // The rest of each body was read and dropped: one connection served every post.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(CoordinatorClientTest, FetchOutcomeByAnswer) {
  // The expected error texts come from ParseHttpDate itself, so the test does not hard-code its
  // wording.
  const std::string no_date_error = [] {
    model::Time t;
    return model::ParseHttpDate("", &t).message();
  }();
  // A numeric zone is not an IMF-fixdate, so Expires falls back to the zero time while the fetch
  // still succeeds.
  const std::string numeric_zone = "Tue, 02 Jan 2024 03:04:05 +0000";
  const std::string numeric_zone_error = [&] {
    model::Time t;
    return model::ParseHttpDate(numeric_zone, &t).message();
  }();
  // Same record name as OldConfig's check but with the "extra" parameter missing, to tell
  // replacement from merging.
  const std::string fresh_json =  // the check without its "extra" parameter
      R"({"ID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Name":"host1","Checks":[{"Name":"legacy",)"
      R"("Parameters":{"url":"http://new/"}}]})";
  struct Row {
    std::string name;
    ServerReply reply;
    bool ok;
    std::string decoded;  // the JSON the record then equals; "" for untouched
    bool zero_expires;    // else kExpires (when ok)
    std::string logged;   // part of a line that must be logged ("" for none)
  };
  const Row rows[] = {
      {"fresh", {200, "OK", {{"Expires", kExpires}}, kConfigJson}, true, kConfigJson, false, ""},
      {"gzip",
       {200,
        "OK",
        {{"Expires", kExpires}, {"Content-Encoding", "gzip"}},
        testing::GzipStored(kConfigJson)},
       true,
       kConfigJson,
       false,
       ""},
      {"dropped parameter",
       {200, "OK", {{"Expires", kExpires}}, fresh_json},
       true,
       fresh_json,
       false,
       ""},
      {"not modified", {304, "Not Modified", {{"Expires", kExpires}}, ""}, true, "", false, ""},
      {"no expires", {200, "OK", {}, kConfigJson}, true, kConfigJson, true, no_date_error},
      {"not modified without expires",
       {304, "Not Modified", {}, ""},
       true,
       "",
       true,
       no_date_error},
      {"numeric zone",
       {200, "OK", {{"Expires", numeric_zone}}, kConfigJson},
       true,
       kConfigJson,
       true,
       numeric_zone_error},
      {"null body",
       {200, "OK", {{"Expires", kExpires}}, "null"},
       true,
       "",
       false,
       "[DEBUG] Config: null"},
      {"not found",
       {404, "Not Found", {{"Expires", kExpires}}, "{}"},
       false,
       "",
       false,
       " => 404: 404 Not Found"},
      {"invalid json", {200, "OK", {{"Expires", kExpires}}, "{\"ID\":"}, false, "", false, ""},
      {"bad uuid",
       {200, "OK", {{"Expires", kExpires}}, R"({"ID":"not-a-uuid"})"},
       false,
       "",
       false,
       "uuid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHttpServer server([&](const RecordedRequest&) { return row.reply; });
    util::LogCapture log;
    log.set_echo(false);
    model::AgentConfig config = OldConfig();
    model::Time expires;
    util::Status s =
        client_.GetObject("/configuration/host1", {}, {server.HostPort()}, &config, &expires);
    EXPECT_EQ(s.ok(), row.ok) << s.message();
    if (row.ok) {
      EXPECT_EQ(expires.IsZero(), row.zero_expires);
      if (!row.zero_expires) {
        EXPECT_EQ(expires.unix_seconds, kExpiresUnix);
      }
    } else {
      // A 404 and a body that fails to decode both leave TryEndpoints with no success, hence
      // AllEndpointsFailed.
      EXPECT_TRUE(s.IsUnavailable()) << s.message();
    }
    // An empty `decoded` means the record must be untouched: 304s, a null body and every failure
    // leave OldConfig in place.
    EXPECT_EQ(config, row.decoded.empty() ? OldConfig() : Decoded(row.decoded));
    if (row.decoded == fresh_json) {
      // A merge would have kept "extra"; its absence shows the record was replaced whole.
      EXPECT_EQ(config.checks.at(0).parameters.count("extra"), 0u);
    }
    if (!row.logged.empty()) {
      EXPECT_GE(log.CountContaining(row.logged), 1) << row.logged;
    }
  }
}

TEST_F(CoordinatorClientTest, BadAnswerMovesOnToTheNextEndpoint) {
  TestHttpServer bad([](const RecordedRequest&) {
    return ServerReply{200, "OK", {{"Expires", kExpires}}, R"({"ID":"not-a-uuid"})"};
  });
  TestHttpServer good([](const RecordedRequest&) {
    return ServerReply{200, "OK", {{"Expires", kExpires}}, kConfigJson};
  });
  // The bad endpoint is asked only when it comes first; its decode error counts as a failed
  // attempt and the good one still succeeds, so each call must pass.
  for (int call = 0; call < 30 && bad.Requests().empty(); ++call) {
    model::AgentConfig config = OldConfig();
    model::Time expires;
    util::Status s = client_.GetObject("/configuration/host1", {},
                                       {bad.HostPort(), good.HostPort()}, &config, &expires);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(config, Decoded(kConfigJson));
  }
  EXPECT_EQ(bad.Requests().size(), 1u);
  // No inner capture here: the fixture's log_ holds the bad endpoint's error line.
  EXPECT_GE(log_.CountContaining("http://" + bad.HostPort() + "/configuration/host1 => "), 1);
}

TEST_F(CoordinatorClientTest, FetchHeaders) {
  TestHttpServer server([](const RecordedRequest&) {
    return ServerReply{304, "Not Modified", {{"Expires", kExpires}}, ""};
  });
  model::AgentConfig config = OldConfig();
  model::Time expires;
  // Lower-case names check that SetHeader canonicalises them and that "accept" replaces the
  // default Accept in its place.
  ASSERT_TRUE(client_
                  .GetObject("/configuration/host1",
                             {{"if-modified-since", kExpires}, {"accept", "text/plain"}},
                             {server.HostPort()}, &config, &expires)
                  .ok());
  const RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers) {
    // Host and Accept-Encoding are added by the transport, not the client, so they are left out of
    // the order check.
    if (name != "Host" && name != "Accept-Encoding") names.push_back(name);
  }
  // The agent's headers in order, "accept" in the place of the default, names canonical.
  const std::vector<std::string> expected = {"Accept", "User-Agent", "If-Modified-Since"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(req.Header("Accept"), "text/plain");
  EXPECT_EQ(req.Header("If-Modified-Since"), kExpires);
  EXPECT_EQ(req.Header("User-Agent"), UserAgent());
  // The client never sets Accept-Encoding, yet the transport sends gzip, which the "gzip" fetch
  // row relies on to decode a compressed body.
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
}

TEST_F(CoordinatorClientTest, AttemptTimeLimit) {
  TestHttpServer server([](const RecordedRequest&) {
    ServerReply r;
    // The server never answers, so only the 200 ms attempt limit ends the fetch.
    r.hang = true;
    return r;
  });
  platform::CurlTransportOptions options;
  options.attempt_timeout = std::chrono::milliseconds(200);
  platform::CurlTransport transport(options);
  CoordinatorClient client(transport);
  model::AgentConfig config = OldConfig();
  model::Time expires;
  util::Status s =
      client.GetObject("/configuration/host1", {}, {server.HostPort()}, &config, &expires);
  EXPECT_TRUE(s.IsUnavailable());
  EXPECT_EQ(config, OldConfig());
  // One endpoint means one attempt, and so exactly one timeout line in the fixture log.
  EXPECT_EQ(log_.CountContaining("timed out"), 1);
}

TEST_F(CoordinatorClientTest, EachEndpointComesFirstAboutHalfTheTime) {
  TestHttpServer a([](const RecordedRequest&) { return ServerReply{}; });
  TestHttpServer b([](const RecordedRequest&) { return ServerReply{}; });
  const std::vector<std::string> endpoints = {a.HostPort(), b.HostPort()};
  const model::CheckResult result = SomeResult();
  // The first endpoint tried always succeeds, so each server's request count is the number of
  // times it came first; the expected count is 200 with a standard deviation of 10, and the bounds
  // allow six of them.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(client_.SendObject("POST", "/checkresults", endpoints, result).ok());
  }
  const size_t first_a = a.Requests().size();
  EXPECT_EQ(first_a + b.Requests().size(), 400u);
  EXPECT_GT(first_a, 140u);
  EXPECT_LT(first_a, 260u);
}

// 8 threads of 25 sends each must give 200 successes; ResolveTarget's memory is per thread, so the
// threads share only the client's fixed state and the locked generator.
TEST_F(CoordinatorClientTest, SafeFromManyThreads) {
  TestHttpServer server([](const RecordedRequest&) { return ServerReply{}; });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (client_.SendObject("POST", "/checkresults", {server.HostPort()}, SomeResult()).ok())
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(CoordinatorClientDeathTest, UnencodablePayloadEndsTheProcess) {
  // The threadsafe style re-runs the test binary to run only this test in the child, so threads
  // started by earlier tests are not inherited by it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  model::CheckResult r = SomeResult();
  r.time.unix_seconds = 253402300800;  // year 10000
  // LogFatal must end the process with code 1, and the death matcher looks for EncodeJson's range
  // message in standard error.
  EXPECT_EXIT(
      {
        platform::CurlTransport transport{platform::CurlTransportOptions{}};
        CoordinatorClient client(transport);
        // Never returns: the encoding fails first.
        static_cast<void>(client.SendObject("POST", "/checkresults", {"127.0.0.1:1"}, r));
      },
      ::testing::ExitedWithCode(1), "year outside of range");
}

}  // namespace
}  // namespace taviro::coordinator
