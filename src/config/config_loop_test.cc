/*
 * Tests the escaping helpers, the saturation of IntervalUntil, and the Reconfigure task driven by
 * a scripted Coordinator on its own thread. FakeFetcher records each get_object call under its
 * mutex and wakes waiters. A test can therefore wait for N fetches, signal quit, join the task,
 * then inspect the recorded calls and published configurations. The 10 ms minimum gap keeps
 * refreshes that have no expiry fast. A death test checks that a failed first fetch exits with
 * status 1.
 */
#include "config/config_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "coordinator/protocol_errors.h"
#include "util/logging.h"
#include "util/mutex.h"

namespace taviro::config {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The same input goes through both escapers. Only '&', '=' and '+' come out differently, because
// EscapeRoles encodes them as well.
TEST(EscapingTest, OnlyStructuralBytesAreEncoded) {
  struct Row {
    std::string in, name, roles;
  } rows[] = {
      {"web01.example.com", "web01.example.com", "web01.example.com"},
      {"db-1_a:b,c", "db-1_a:b,c", "db-1_a:b,c"},
      {"a/b?c#d%e f", "a%2Fb%3Fc%23d%25e%20f", "a%2Fb%3Fc%23d%25e%20f"},
      {"x&y=z+w", "x&y=z+w", "x%26y%3Dz%2Bw"},
      {"q\"<>\\^`{|}", "q%22%3C%3E%5C%5E%60%7B%7C%7D", "q%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\t\n\x7f", "%09%0A%7F", "%09%0A%7F"},
      {"h\xc3\xa9", "h%C3%A9", "h%C3%A9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(EscapeSubjectName(row.in), row.name);
    EXPECT_EQ(EscapeRoles(row.in), row.roles);
  }
}

// Colons survive even inside an IPv6 address, while the brackets and '/' are encoded and a space
// becomes '+'.
TEST(EscapingTest, EndpointIsQueryEscapedWithColonsKept) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"localhost:13100", "localhost:13100"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"a/b", "a%2Fb"},
      {"[::1]:80", "%5B::1%5D:80"},
      {"a b~", "a+b~"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(EndpointSanitized(row.in), row.out);
  }
}

// The zero time and a date near year 9999 are both too far from now to fit in int64 nanoseconds,
// so they clamp to the two ends of the range. The 60 s case shows an exact result inside the
// range.
TEST(IntervalTest, SaturatesAtTheDurationRange) {
  model::Time now = model::Time::FromUnixNanos(1'700'000'000'000'000'000);
  EXPECT_EQ(IntervalUntil(model::Time{}, now), INT64_MIN);
  model::Time later = model::Time::FromUnixNanos(1'700'000'060'000'000'000);
  EXPECT_EQ(IntervalUntil(later, now), 60 * model::kSecond);
  model::Time far;
  far.unix_seconds = 253402300799;  // year 9999
  EXPECT_EQ(IntervalUntil(far, now), INT64_MAX);
}

// A scripted Coordinator: records each fetch and answers from a list of replies.
struct FakeFetcher {
  struct Call {
    std::string path;
    Headers headers;
    std::vector<std::string> endpoints;
  };
  util::Mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<model::AgentConfig> updates;
  // Reply: status, config to hand back (or none for not-modified), seconds until expiry.
  std::function<util::Status(int call, model::AgentConfig*, model::Time*)> reply;

  // The lambdas capture this, so the FakeFetcher must outlive the task thread.
  ConfigTaskDeps Deps() {
    ConfigTaskDeps deps;
    deps.get_object = [this](std::string_view path, const Headers& headers,
                             const std::vector<std::string>& endpoints, model::AgentConfig* payload,
                             model::Time* expires, const std::atomic<bool>*) {
      // Call numbers are 1-based and taken under the lock. reply runs after the lock is released,
      // so a reply that blocks (as in the stop test) does not hold mu.
      int n;
      {
        util::MutexLock lock(mu);
        calls.push_back({std::string(path), headers, endpoints});
        n = static_cast<int>(calls.size());
      }
      cv.notify_all();
      return reply(n, payload, expires);
    };
    deps.update_checks = [this](const std::shared_ptr<const model::AgentConfig>& config) {
      util::MutexLock lock(mu);
      updates.push_back(*config);
    };
    deps.min_refresh_gap = 10 * model::kMillisecond;
    return deps;
  }

  // Gives up after 5 s and returns false, so the ASSERT fails instead of the test hanging.
  bool WaitForCalls(size_t n) {
    util::MutexLock lock(mu);
    return lock.WaitFor(cv, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }
};

model::AgentConfig SampleConfig(const std::string& name) {
  model::AgentConfig config;
  config.id.bytes[15] = 7;
  config.name = name;
  config.coordinators = {"c1:1", "c2:2"};
  return config;
}

// Keeps only the whole seconds of the current time, so InSeconds(0) falls at or just before now.
model::Time InSeconds(double s) {
  return model::Time::FromUnixNanos(model::Time::Now().unix_seconds * model::kSecond +
                                    static_cast<int64_t>(s * 1e9));
}

// Call 1 is the first fetch and has no expiry. Call 2 fails. Call 3 is a not-modified reply due in
// an hour, so the loop is then waiting when quit arrives. The checks cover the escaped first path
// ("web 01" becomes "web%2001", "a&b" becomes "a%26b"), the rename, the header and the endpoint
// switch.
TEST(ReconfigureTest, BootstrapsThenRefreshesFromTheListedCoordinators) {
  util::LogCapture log;
  FakeFetcher fake;
  fake.reply = [](int call, model::AgentConfig* payload, model::Time* expires) {
    if (call == 1) {
      *payload = SampleConfig("renamed");
      *expires = model::Time{};  // no Expires: refresh as soon as allowed
      return util::Status::OK();
    }
    if (call == 2) return coordinator::AllEndpointsFailed();
    *expires = InSeconds(3600);
    return util::Status::OK();  // not modified: payload untouched
  };
  util::SentinelChannel quit;
  ConfigTaskDeps deps = fake.Deps();
  // Reconfigure blocks until it is stopped, so it runs on its own thread.
  std::thread task([&] { Reconfigure("web 01", "localhost:13100", "a&b", quit, deps); });
  ASSERT_TRUE(fake.WaitForCalls(3));
  quit.Signal();
  task.join();

  util::MutexLock lock(fake.mu);
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0].path, "/configuration/web%2001?roles=a%26b");
  EXPECT_TRUE(fake.calls[0].headers.empty());
  EXPECT_EQ(fake.calls[0].endpoints, std::vector<std::string>{"localhost:13100"});
  for (int i : {1, 2}) {
    EXPECT_EQ(fake.calls[i].path, "/configuration/renamed");
    ASSERT_EQ(fake.calls[i].headers.size(), 1u);
    EXPECT_EQ(fake.calls[i].headers[0].first, "If-Modified-Since");
    EXPECT_EQ(fake.calls[i].endpoints, (std::vector<std::string>{"c1:1", "c2:2"}));
  }
  // Bootstrap and the not-modified refresh both reach the registry; the failure does not.
  ASSERT_EQ(fake.updates.size(), 2u);
  EXPECT_EQ(fake.updates[1], SampleConfig("renamed"));
  EXPECT_TRUE(log.Has("All endpoints failed. See log for individual errors."));
  EXPECT_TRUE(log.Has("Reconfiguration stopped."));
  // The expected text is the INT64_MIN nanoseconds that a missing expiry produces, formatted as a
  // duration.
  EXPECT_EQ(log.CountContaining("Configured and running.\nConfiguration (updates in "
                                "-2562047h47m16.854775808s): {"),
            1);
}

// Call 2 blocks until released. quit.Signal() is expected not to return while that fetch is
// running, because the loop takes the value only between refreshes.
TEST(ReconfigureTest, StopIsTakenOnlyBetweenRefreshes) {
  FakeFetcher fake;
  std::atomic<bool> in_fetch{false};
  std::atomic<bool> release{false};
  fake.reply = [&](int call, model::AgentConfig* payload, model::Time* expires) {
    *expires = InSeconds(call == 1 ? 0 : 3600);
    if (call == 1) *payload = SampleConfig("s");
    if (call == 2) {
      in_fetch = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return util::Status::OK();
  };
  util::SentinelChannel quit;
  ConfigTaskDeps deps = fake.Deps();
  std::thread task([&] { Reconfigure("s", "h:1", "r", quit, deps); });
  ASSERT_TRUE(fake.WaitForCalls(2));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    quit.Signal();
    stopped = true;
  });
  // A 50 ms grace period in which a Signal that ignored the running fetch would have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped) << "the stop must wait for the refresh in progress";
  release = true;
  stopper.join();
  task.join();
  util::MutexLock lock(fake.mu);
  // Both the first fetch and the released refresh were published before the stop took effect.
  EXPECT_EQ(fake.updates.size(), 2u);
}

// Every reply fails, so the very first fetch fails, and the process must exit with status 1 and
// the logged reason.
TEST(ReconfigureDeathTest, FailedBootstrapEndsTheProcessWithStatusOne) {
  FakeFetcher fake;
  fake.reply = [](int, model::AgentConfig*, model::Time*) {
    return util::Status::Error("No endpoints provided.");
  };
  util::SentinelChannel quit;
  ConfigTaskDeps deps = fake.Deps();
  EXPECT_EXIT(Reconfigure("s", "h:1", "r", quit, deps), testing::ExitedWithCode(1),
              "Failed to get initial configuration: No endpoints provided.");
}

}  // namespace
}  // namespace taviro::config
