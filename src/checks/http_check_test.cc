#include "checks/http_check.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/test_http_server.h"
#include "util/logging.h"

namespace taviro::checks {
namespace {

using testing::RecordedRequest;
using testing::ServerReply;
using testing::TestHttpServer;

// "/status/<code>" answers that code; "/r/<n>" redirects n times before a 200;
// "/big" answers 200 with 8 MiB; "/slow" never answers.
ServerReply Route(const RecordedRequest& req) {
  const std::string& t = req.target;
  if (t.rfind("/status/", 0) == 0) return {std::stoi(t.substr(8)), "Some Reason", {}, "body"};
  if (t.rfind("/r/", 0) == 0) {
    int n = std::stoi(t.substr(3));
    if (n == 0) return {200, "OK", {}, "landed"};
    return {302, "Found", {{"Location", "/r/" + std::to_string(n - 1)}}, ""};
  }
  if (t == "/big") return {200, "OK", {}, "", size_t{8} << 20};
  if (t == "/slow") {
    ServerReply r;
    r.hang = true;
    return r;
  }
  return {404, "Not Found", {}, ""};
}

model::Parameters Url(std::string url) { return {{"url", std::move(url)}}; }

TEST(HttpCheckTest, GradesTheAnswer) {
  TestHttpServer server(Route);
  platform::CurlTransportOptions options;
  options.attempt_timeout = std::chrono::milliseconds(500);
  platform::CurlTransport transport(options);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::RefusingPort()) + "/";
  struct Row {
    std::string url;
    model::CheckStatus status;  // when no error
    std::string error;          // part of the error text; "" for none
  };
  const Row rows[] = {
      {server.Url("/status/200"), model::CheckStatus::kOk, ""},
      {server.Url("/status/399"), model::CheckStatus::kOk, ""},
      {server.Url("/status/400"), model::CheckStatus::kCritical, ""},
      {server.Url("/status/404"), model::CheckStatus::kCritical, ""},
      {server.Url("/status/500"), model::CheckStatus::kCritical, ""},
      {server.Url("/status/304"), model::CheckStatus::kOk, ""},  // an answer, not followed
      {server.Url("/status/308"), model::CheckStatus::kOk, ""},
      {server.Url("/r/1"), model::CheckStatus::kOk, ""},
      {server.Url("/r/9"), model::CheckStatus::kOk, ""},
      {server.Url("/r/10"), model::CheckStatus::kNone, "stopped after 10 redirects"},
      {server.Url("/big"), model::CheckStatus::kOk, ""},
      {server.Url("/slow"), model::CheckStatus::kNone, "timed out"},
      {refused, model::CheckStatus::kNone, "Get \"" + refused + "\": "},
      {"", model::CheckStatus::kNone, "unsupported protocol scheme \"\""},
      {server.Url("/a%zz"), model::CheckStatus::kNone, "invalid URL escape \"%zz\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    Outcome out = HttpCheckWith(transport, Url(row.url));
    if (row.error.empty()) {
      EXPECT_TRUE(out.error.ok()) << out.error.message();
      EXPECT_EQ(out.status, row.status);
    } else {
      EXPECT_FALSE(out.error.ok());
      EXPECT_NE(out.error.message().find(row.error), std::string::npos) << out.error.message();
    }
  }
  // A missing "url" is the empty URL.
  EXPECT_NE(HttpCheckWith(transport, {}).error.message().find("unsupported protocol scheme"),
            std::string::npos);
  // The request carries nothing of the agent's own.
  const RecordedRequest first = server.Requests().at(0);
  EXPECT_EQ(first.Header("User-Agent"), "Taviro-http-client/1.1");
  EXPECT_EQ(first.headers.size(), 3u);  // Host, User-Agent, Accept-Encoding
}

TEST(HttpCheckTest, PasswordInTheUrlIsNeverLogged) {
  TestHttpServer server(Route);
  util::LogCapture log;
  log.set_echo(false);
  const std::string url =
      "http://user:s3cr3t@127.0.0.1:" + std::to_string(testing::RefusingPort()) + "/";
  Outcome out = HttpCheck(Url(url));
  ASSERT_FALSE(out.error.ok());
  util::Log(out.error.message());  // what the worker does with it
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0].find("s3cr3t"), std::string::npos) << log.Messages()[0];
  EXPECT_NE(log.Messages()[0].find("user:xxxxx@"), std::string::npos) << log.Messages()[0];

  // The process-wide client works like the injected one.
  EXPECT_EQ(HttpCheck(Url(server.Url("/status/500"))).status, model::CheckStatus::kCritical);
}

}  // namespace
}  // namespace taviro::checks
