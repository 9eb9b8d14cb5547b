/*
 * Tests CurlTransport against a local fake server: each test gives a TestHttpServer a reply
 * function, builds a transport from Options(), and checks both the HttpResponse or error message
 * from Do() and what the server recorded (requests, headers, connection counts). The server's
 * records accumulate across calls, so several tests compare counts before and after a call.
 * Redirects, body handling, time limits, abandonment, credentials, proxies, idle connection
 * pooling and sharing between threads are covered. The free helpers ValidateUrl,
 * CanonicalHeaderName and ProxySettings::ProxyFor are also checked with tables.
 */
#include "platform/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_http_server.h"

namespace taviro::platform {
namespace {

using testing::RecordedRequest;
using testing::ServerReply;
using testing::TestHttpServer;

// Default options with the whole-attempt limit cut from 60 s to 10 s, so a stuck request fails
// inside the test run.
CurlTransportOptions Options(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  CurlTransportOptions o;
  o.attempt_timeout = timeout;
  return o;
}

// Answers "/r/<n>" with a 302 to "/r/<n-1>" and "/r/0" with 200.
ServerReply Chain(const RecordedRequest& req) {
  // rfind at position 0 is a prefix test. For example, "/r/3" gives n = 3 and a 302 to "/r/2", so
  // "/r/n" costs n redirects and n + 1 requests.
  if (req.target.rfind("/r/", 0) == 0) {
    int n = std::stoi(req.target.substr(3));
    if (n == 0) return {200, "OK", {}, "end"};
    return {302, "Found", {{"Location", "/r/" + std::to_string(n - 1)}}, ""};
  }
  return {404, "Not Found", {}, "no"};
}

TEST(HttpTransportTest, RedirectRules) {
  // "/<code>" answers that code pointing at "/done"; "/done" answers 200.
  TestHttpServer server([](const RecordedRequest& req) -> ServerReply {
    if (req.target == "/done") return {200, "OK", {}, "done:" + req.method + ":" + req.body};
    // Every other target is read as a status code: "/307" answers 307 with Location "/done".
    int code = std::stoi(req.target.substr(1));
    return {code, "Redirect", {{"Location", "/done"}}, "moved"};
  });
  struct Row {
    std::string method;
    int code;
    bool followed;
  };
  // The rows follow RedirectPolicy::Standard(). GET follows 301, 302, 303 and 307, and POST
  // follows only 302 and 303. 308 and 304 are followed by neither.
  const Row rows[] = {
      {"GET", 301, true},   {"GET", 302, true},   {"GET", 303, true},   {"GET", 307, true},
      {"GET", 308, false},  {"GET", 304, false},  {"POST", 302, true},  {"POST", 303, true},
      {"POST", 301, false}, {"POST", 307, false}, {"POST", 308, false},
  };
  CurlTransport transport(Options());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + std::to_string(row.code));
    // The server keeps requests across rows, so each row counts only those added after this point.
    size_t before = server.Requests().size();
    HttpRequest req;
    req.method = row.method;
    std::string url = server.Url("/" + std::to_string(row.code));
    req.url = url;
    // The body is sent for POST rows only, since GET sends no body. "/done" echoes method and
    // body, so "done:GET:" proves the follow-up dropped both.
    req.body = "payload";
    // These caller headers reach the first request (checked below) but must not reach the followed
    // one.
    req.headers = {{"User-Agent", "mine/1"}, {"X-Custom", "1"}};
    HttpResponse resp;
    ASSERT_TRUE(transport.Do(req, &resp).ok());
    auto requests = server.Requests();
    // An unfollowed redirect is itself the final answer, a success with its own code after exactly
    // one request.
    if (!row.followed) {
      EXPECT_EQ(resp.status_code, row.code);
      EXPECT_EQ(requests.size(), before + 1);
      continue;
    }
    EXPECT_EQ(resp.status_code, 200);
    // A followed redirect is a plain GET carrying only Referer and the defaults.
    EXPECT_EQ(resp.body, "done:GET:");
    ASSERT_EQ(requests.size(), before + 2);
    const RecordedRequest& follow = requests.back();
    // Referer is the URL of the request that answered with the redirect.
    EXPECT_EQ(follow.Header("Referer"), url);
    EXPECT_EQ(follow.Header("User-Agent"), "Taviro-http-client/1.1");
    EXPECT_FALSE(follow.HasHeader("X-Custom"));
    EXPECT_FALSE(follow.HasHeader("Accept"));
    EXPECT_FALSE(follow.HasHeader("Content-Length"));
    EXPECT_EQ(requests[before].Header("User-Agent"), "mine/1");
  }
}

TEST(HttpTransportTest, RedirectLimitAndMissingLocation) {
  TestHttpServer server([](const RecordedRequest& req) -> ServerReply {
    if (req.target == "/nowhere") return {301, "Moved Permanently", {}, ""};
    return Chain(req);
  });
  CurlTransport transport(Options());
  HttpResponse resp;
  std::string nine = server.Url("/r/9");
  // Aggregate order is method, url, headers, body, body_use. "/r/9" needs 10 requests, exactly the
  // limit of 10.
  util::Status s = transport.Do({"GET", nine, {}, {}, BodyUse::kKeep}, &resp);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(resp.body, "end");

  std::string ten = server.Url("/r/10");
  // "/r/10" would need an 11th request, so it fails. The message names the operation "Get" and the
  // quoted URL.
  s = transport.Do({"GET", ten, {}, {}, BodyUse::kKeep}, &resp);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.message().ends_with("stopped after 10 redirects")) << s.message();
  EXPECT_TRUE(s.message().starts_with("Get \"http://127.0.0.1:")) << s.message();

  std::string nowhere = server.Url("/nowhere");
  s = transport.Do({"GET", nowhere, {}, {}, BodyUse::kKeep}, &resp);
  ASSERT_FALSE(s.ok());
  // A redirect code without Location is an error, not a 301 answer handed back.
  EXPECT_NE(s.message().find("301 response missing Location header"), std::string::npos);
}

TEST(HttpTransportTest, RequestHeadersGzipAndConnectionReuse) {
  const std::string text = "{\"hello\":\"world\"}";
  TestHttpServer server([&](const RecordedRequest&) -> ServerReply {
    // Every answer is gzip-encoded, so the equality checks below show that the transport inflated
    // it.
    return {200, "OK", {{"Content-Encoding", "gzip"}}, testing::GzipStored(text)};
  });
  CurlTransport transport(Options());
  std::string url = server.Url("/z");
  HttpResponse resp;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(transport.Do({"GET", url, {}, {}, BodyUse::kKeep}, &resp).ok());
    EXPECT_EQ(resp.body, text);
  }
  // Five sequential requests to one origin share a single kept connection.
  EXPECT_EQ(server.connections(), 1);
  const RecordedRequest first = server.Requests().front();
  EXPECT_EQ(first.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(first.Header("User-Agent"), "Taviro-http-client/1.1");
  // Nothing of curl's own beyond Host, User-Agent and Accept-Encoding.
  EXPECT_EQ(first.headers.size(), 3u);

  // With an Accept-Encoding of the caller's own, the answer is passed on as it came.
  ASSERT_TRUE(
      transport.Do({"GET", url, {{"Accept-Encoding", "gzip"}}, {}, BodyUse::kKeep}, &resp).ok());
  // Because the caller set Accept-Encoding, the compressed bytes come back untouched.
  EXPECT_EQ(resp.body, testing::GzipStored(text));
}

TEST(HttpTransportTest, KeptConnectionsAreBoundedAndSweptWhenIdle) {
  auto ok = [](const RecordedRequest&) { return ServerReply{}; };
  std::vector<std::unique_ptr<TestHttpServer>> servers;
  for (int i = 0; i < 5; ++i) servers.push_back(std::make_unique<TestHttpServer>(ok));
  CurlTransportOptions options = Options();
  // Three idle handles at most, each closed after 2 s unused, which keeps the sweep check below
  // short.
  options.max_idle_handles = 3;
  options.idle_timeout = std::chrono::seconds(2);
  CurlTransport transport(options);
  auto get = [&](int i) {
    std::string url = servers[i]->Url("/");
    HttpResponse resp;
    ASSERT_TRUE(transport.Do({"GET", url, {}, {}, BodyUse::kKeep}, &resp).ok());
  };
  // Requests to two origins in turn each reuse their own connection.
  for (int round = 0; round < 3; ++round) {
    get(0);
    get(1);
  }
  // Alternating origins still reuse one connection each, because a handle is taken only for a
  // matching origin.
  EXPECT_EQ(servers[0]->connections(), 1);
  EXPECT_EQ(servers[1]->connections(), 1);
  // Five origins, three kept: the two idle longest are closed.
  for (int i = 2; i < 5; ++i) get(i);
  EXPECT_EQ(transport.IdleConnections(), 3u);
  auto open = [&](int i) { return servers[i]->open_connections(); };
  for (int i : {0, 1}) {
    // The server sees a close only later, so this polls instead of checking once.
    EXPECT_TRUE(testing::WaitFor([&] { return open(i) == 0; })) << "server " << i;
  }
  for (int i : {2, 3, 4}) EXPECT_EQ(open(i), 1u) << "server " << i;
  // Without any further request, idle connections close once their time is up.
  EXPECT_TRUE(testing::WaitFor([&] { return open(2) + open(3) + open(4) == 0; }));
  EXPECT_EQ(transport.IdleConnections(), 0u);
}

TEST(HttpTransportTest, StatusLineHeadersAndBodyUse) {
  TestHttpServer server([](const RecordedRequest& req) -> ServerReply {
    // Going by the expectations below, the fifth field appends that many padding bytes. "/big"
    // sends 5 MiB and "/flood" sends "why:" plus 8 MiB of 'x'.
    if (req.target == "/big") return {200, "OK", {}, "", 5 << 20};
    if (req.target == "/bare") return {500, "", {}, "oops"};
    if (req.target == "/flood") return {400, "Bad Request", {}, "why:", 8 << 20};
    return {503, "Service Unavailable", {{"Expires", "soon"}}, "down"};
  });
  CurlTransportOptions options = Options();
  // 1 MiB, below "/big"'s 5 MiB, so keeping that body must fail while discarding it must not.
  options.max_kept_body_bytes = 1 << 20;
  CurlTransport transport(options);
  std::string url = server.Url("/x");
  HttpResponse resp;
  // "/x" falls to the 503 branch. Under kPrefixOnError a status of 400 or more keeps up to 1024
  // bytes, so all 4 bytes of "down" are kept and nothing is cut.
  ASSERT_TRUE(transport.Do({"GET", url, {}, {}, BodyUse::kPrefixOnError}, &resp).ok());
  EXPECT_EQ(resp.status_code, 503);
  EXPECT_EQ(resp.status_text, "503 Service Unavailable");
  EXPECT_EQ(resp.Header("expires"), "soon");
  EXPECT_EQ(resp.body, "down");
  EXPECT_FALSE(resp.body_cut());

  // Of a huge error answer only the start is kept; the rest is read to its end, so
  // the same connection serves the next request.
  std::string flood = server.Url("/flood");
  // With a 10-byte prefix the kept body is "why:" plus six 'x'. body_bytes is 4 + 8388608 =
  // 8388612.
  HttpRequest prefix{"POST", flood, {}, "x", BodyUse::kPrefixOnError};
  prefix.kept_prefix_bytes = 10;
  ASSERT_TRUE(transport.Do(prefix, &resp).ok());
  EXPECT_EQ(resp.status_code, 400);
  EXPECT_EQ(resp.body, "why:xxxxxx");
  EXPECT_EQ(resp.body_bytes, 4u + (8u << 20));
  EXPECT_TRUE(resp.body_cut());
  ASSERT_TRUE(transport.Do({"GET", url, {}, {}, BodyUse::kPrefixOnError}, &resp).ok());
  // Still one connection, showing that the unkept 8 MiB were read to the end and the connection
  // reused.
  EXPECT_EQ(server.connections(), 1);
  // A success answer's body is not kept at all.
  std::string ok_big = server.Url("/big");
  // "/big" answers 200, so kPrefixOnError keeps none of it.
  ASSERT_TRUE(transport.Do({"GET", ok_big, {}, {}, BodyUse::kPrefixOnError}, &resp).ok());
  EXPECT_TRUE(resp.body.empty());
  // The other way round: only a success answer's body is kept.
  ASSERT_TRUE(transport.Do({"GET", flood, {}, {}, BodyUse::kKeepUnlessError}, &resp).ok());
  EXPECT_EQ(resp.status_code, 400);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(resp.body_bytes, 4u + (8u << 20));
  // "/x" is 503, also an error, so its 4 bytes are counted and not kept.
  ASSERT_TRUE(transport.Do({"GET", url, {}, {}, BodyUse::kKeepUnlessError}, &resp).ok());
  EXPECT_EQ(resp.body_bytes, 4u);
  EXPECT_TRUE(resp.body.empty());

  std::string bare = server.Url("/bare");
  ASSERT_TRUE(transport.Do({"GET", bare, {}, {}, BodyUse::kKeep}, &resp).ok());
  // With an empty reason phrase, status_text holds the code alone.
  EXPECT_EQ(resp.status_text, "500");

  std::string big = server.Url("/big");
  // kDiscard counts all 5242880 bytes and is not bound by the 1 MiB kept-body limit.
  ASSERT_TRUE(transport.Do({"GET", big, {}, {}, BodyUse::kDiscard}, &resp).ok());
  EXPECT_EQ(resp.body_bytes, 5u << 20);
  EXPECT_TRUE(resp.body.empty());
  // A kept body beyond the limit fails the request instead of filling memory.
  util::Status s = transport.Do({"GET", big, {}, {}, BodyUse::kKeep}, &resp);
  ASSERT_FALSE(s.ok());
  // 1048576 is the 1 << 20 set above, and the message quotes it.
  EXPECT_NE(s.message().find("larger than 1048576 bytes"), std::string::npos) << s.message();
}

TEST(HttpTransportTest, TimeLimitAndRefusedConnection) {
  TestHttpServer server([](const RecordedRequest&) {
    ServerReply r;
    r.hang = true;
    return r;
  });
  // The server never answers, so only the 300 ms attempt limit ends the call.
  CurlTransport transport(Options(std::chrono::milliseconds(300)));
  std::string url = server.Url("/slow");
  HttpResponse resp;
  util::Status s = transport.Do({"GET", url, {}, {}, BodyUse::kKeep}, &resp);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.message().starts_with("Get \"" + url + "\": ")) << s.message();
  EXPECT_NE(s.message().find("timed out"), std::string::npos) << s.message();

  std::string refused = "http://127.0.0.1:" + std::to_string(testing::RefusingPort()) + "/x";
  // An unused port refuses the connection. A POST names its operation "Post" in the message.
  s = transport.Do({"POST", refused, {}, "b", BodyUse::kKeep}, &resp);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.message().starts_with("Post \"" + refused + "\": ")) << s.message();
  EXPECT_NE(s.message().find("refused"), std::string::npos) << s.message();
}

TEST(HttpTransportTest, AnAbandonedRequestEndsWhileTheServerIsSilent) {
  TestHttpServer server([](const RecordedRequest&) {
    ServerReply r;
    r.hang = true;
    return r;
  });
  // The attempt limit is 60 s, so within the test only the abandon flag can end the call.
  CurlTransport transport(Options(std::chrono::seconds(60)));
  std::string url = server.Url("/silent");
  std::atomic<bool> abandon{false};
  HttpRequest request{"GET", url, {}, {}, BodyUse::kKeep};
  request.abandon = &abandon;
  std::thread stopper([&] {
    // The flag is set only after the server holds the request, so abandonment is tested mid-wait,
    // not before sending.
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
    abandon.store(true);
  });
  HttpResponse resp;
  util::Status s = transport.Do(request, &resp);
  stopper.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "Get \"" + url + "\": request abandoned as the agent stops");

  // An abandoned flag that is already set sends nothing at all.
  s = transport.Do(request, &resp);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpTransportTest, UrlsThatDoNotParse) {
  struct Row {
    std::string url;
    std::string error;  // empty: valid
  };
  // Bad percent escapes are reported with the operation "parse" instead of the one given. Scheme
  // checks keep "Get", and the scheme match ignores case.
  const Row rows[] = {
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {"127.0.0.1/x", "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http://127.0.0.1/a%zzb", "parse \"http://127.0.0.1/a%zzb\": invalid URL escape \"%zz\""},
      {"http://127.0.0.1/a%2", "parse \"http://127.0.0.1/a%2\": invalid URL escape \"%2\""},
      {"http://127.0.0.1/a#%", "parse \"http://127.0.0.1/a#%\": invalid URL escape \"%\""},
      {"http://127.0.0.1/a%20b?q=%zz", ""},
      {"HTTPS://127.0.0.1/", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    util::Status s = ValidateUrl("Get", row.url);
    if (row.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_EQ(s.message(), row.error);
    }
  }
  CurlTransport transport(Options());
  HttpResponse resp;
  // Do() runs the same URL check and fails on the bad escape.
  EXPECT_FALSE(transport.Do({"GET", "http://127.0.0.1/%zz", {}, {}, BodyUse::kKeep}, &resp).ok());
  // Header injection is refused rather than sent.
  util::Status s = transport.Do(
      {"GET", "http://127.0.0.1:1/", {{"X-A", "1\r\nX-B: 2"}}, {}, BodyUse::kKeep}, &resp);
  EXPECT_NE(s.message().find("invalid header field value"), std::string::npos) << s.message();
}

TEST(HttpTransportTest, CredentialsOfOneUrlAreNotSentWithTheNext) {
  TestHttpServer server([](const RecordedRequest&) { return ServerReply{}; });
  CurlTransport transport(Options());
  std::string with = "http://user:secret@" + server.HostPort() + "/a";
  std::string without = server.Url("/b");
  HttpResponse resp;
  // Credentials in the URL's user part apply to that request only. The next request to the same
  // origin carries no Authorization.
  ASSERT_TRUE(transport.Do({"GET", with, {}, {}, BodyUse::kKeep}, &resp).ok());
  ASSERT_TRUE(transport.Do({"GET", without, {}, {}, BodyUse::kKeep}, &resp).ok());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].HasHeader("Authorization"));
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));

  // Credentials given apart from the URL travel over TLS only: nothing is sent.
  HttpRequest basic{"GET", without, {}, {}, BodyUse::kKeep};
  basic.username = "agent";
  basic.password = "secret";
  util::Status s = transport.Do(basic, &resp);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("credentials are sent over https only"), std::string::npos)
      << s.message();
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpTransportTest, ProxySelection) {
  ProxySettings p;
  p.http_proxy = "http://proxy:3128";
  p.https_proxy = "http://sproxy:3128";
  // The second entry carries a leading dot and a port, yet the rows show it still matching both
  // the bare domain and its subdomains.
  p.no_proxy = "internal.example, .corp.example:8080";
  struct Row {
    std::string scheme, host, proxy;
  };
  const Row rows[] = {
      {"http", "www.example", "http://proxy:3128"},
      {"https", "www.example", "http://sproxy:3128"},
      {"http", "localhost", ""},
      {"http", "127.0.0.1", ""},
      {"http", "127.1.2.3", ""},
      {"http", "::1", ""},
      {"http", "internal.example", ""},
      {"http", "a.internal.example", ""},
      {"http", "xinternal.example", "http://proxy:3128"},
      {"http", "b.corp.example", ""},
      {"http", "corp.example", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scheme + "://" + row.host);
    EXPECT_EQ(p.ProxyFor(row.scheme, row.host), row.proxy);
  }
  // "*" makes every host direct.
  p.no_proxy = "*";
  EXPECT_EQ(p.ProxyFor("http", "www.example"), "");
}

TEST(HttpTransportTest, RequestsGoThroughTheProxyUnlessRefused) {
  TestHttpServer proxy([](const RecordedRequest&) { return ServerReply{200, "OK", {}, "via"}; });
  CurlTransportOptions options = Options();
  options.proxy.http_proxy = "http://" + proxy.HostPort();
  CurlTransport transport(options);
  HttpResponse resp;
  ASSERT_TRUE(
      transport.Do({"GET", "http://agent-test.invalid/x", {}, {}, BodyUse::kKeep}, &resp).ok());
  EXPECT_EQ(resp.body, "via");
  // Through a proxy the request target is the absolute URL.
  EXPECT_EQ(proxy.Requests().at(0).target, "http://agent-test.invalid/x");

  // With refuse_proxy set, a URL that would use a proxy fails, and the proxy receives no second
  // request.
  options.proxy.refuse_proxy = true;
  CurlTransport cgi(options);
  util::Status s = cgi.Do({"GET", "http://agent-test.invalid/x", {}, {}, BodyUse::kKeep}, &resp);
  EXPECT_NE(s.message().find("refusing to use the HTTP_PROXY value"), std::string::npos);
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(HttpTransportTest, CanonicalHeaderNames) {
  // Each dash-separated word gets an upper-case first letter and lower-case rest. A space makes
  // the name invalid, so it is returned unchanged, and empty stays empty.
  const std::pair<std::string, std::string> rows[] = {
      {"if-modified-since", "If-Modified-Since"}, {"ACCEPT", "Accept"},     {"x-a-b", "X-A-B"},
      {"content-type", "Content-Type"},           {"bad name", "bad name"}, {"", ""},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalHeaderName(in), out);
  }
}

TEST(HttpTransportTest, SharedByManyThreads) {
  TestHttpServer server([](const RecordedRequest& req) {
    return ServerReply{200, "OK", {}, req.target};
  });
  CurlTransport transport(Options());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Eight threads each make 20 requests on one transport, 160 in all. Each is counted only when
  // the echoed target matches its own URL, so crossed answers would also fail.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string url = server.Url("/t" + std::to_string(t) + "/" + std::to_string(i));
        HttpResponse resp;
        if (transport.Do({"GET", url, {}, {}, BodyUse::kKeep}, &resp).ok() &&
            resp.body == url.substr(url.find("/t"))) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // At most eight requests run at once, so reusing handles across calls and threads keeps
  // connections at eight or fewer.
  EXPECT_EQ(good.load(), 160);
  // Handles, and with them connections, are reused across calls and threads.
  EXPECT_LE(server.connections(), 8);
}

}  // namespace
}  // namespace taviro::platform
