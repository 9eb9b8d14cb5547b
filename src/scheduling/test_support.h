#pragma once

// Fakes and waits shared by the scheduling tests (header only, not part of the library).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checks/outcome.h"
#include "model/records.h"
#include "scheduling/check_config.h"
#include "scheduling/result_poster.h"
#include "scheduling/timer_queue.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::scheduling::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A generous limit: it only bounds how long a failing test takes.
inline constexpr std::chrono::milliseconds kLimit = 5000ms;

// Polls `pred` until it holds or `limit` has passed; returns its last value.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = kLimit) {
  Clock::time_point deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline Clock::time_point Deadline() { return Clock::now() + kLimit; }

// Returns once every timer callback due now has run (callbacks run one at a time, in
// deadline order, so one that was under way has finished too).
inline bool DrainTimers(TimerQueue& timers) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  timers.Schedule(Clock::now(), [done] { done->set_value(); });
  return ran.wait_for(kLimit) == std::future_status::ready;
}

// A gate that blocked threads pass once it is opened.
class Gate {
 public:
  // Notifies under the lock: a passer may destroy the gate as soon as it sees it open.
  void Open() {
    util::MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until open (or the test limit, so a failing test cannot hang).
  void Pass() {
    util::MutexLock lock(mu_);
    lock.WaitFor(cv_, 3 * kLimit, [&]() REQUIRES(mu_) { return open_; });
  }

 private:
  util::Mutex mu_;
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

inline model::Uuid IdOf(uint8_t n) {
  model::Uuid id;
  id.bytes[15] = n;
  id.bytes[0] = 0xc0;
  return id;
}

inline model::Check MakeCheck(uint8_t id, std::string name, int32_t interval = 60,
                              model::CheckType type = model::CheckType::kAgentDown,
                              model::Parameters params = {}) {
  model::Check check;
  check.id = IdOf(id);
  check.name = std::move(name);
  check.interval = interval;
  check.type = type;
  check.parameters = std::move(params);
  return check;
}

// A check runner that records each run. Parameters steer it: "error" returns that error
// text, "status" the given status number, "block" waits at a gate first (`gate`, or the
// one named by a non-empty value, GateNamed); otherwise
// Exec runs grade OK and every other kind has no handler (status None).
class FakeRunner {
 public:
  struct Run {
    std::string name;
    model::CheckType type;
    model::Parameters params;
  };

  static std::shared_ptr<FakeRunner> Make() { return std::make_shared<FakeRunner>(); }

  CheckRunner AsRunner(const std::shared_ptr<FakeRunner>& self) {
    return [self](const model::Check& check) { return self->RunCheck(check); };
  }

  checks::Outcome RunCheck(const model::Check& check) {
    {
      util::MutexLock lock(mu_);
      runs_.push_back(Run{check.name, check.type, check.parameters});
    }
    if (auto it = check.parameters.find("block"); it != check.parameters.end()) {
      (it->second.empty() ? gate : GateNamed(it->second)).Pass();
    }
    if (auto it = check.parameters.find("error"); it != check.parameters.end()) {
      return checks::Outcome::Failure(util::Status::Error(it->second));
    }
    if (auto it = check.parameters.find("status"); it != check.parameters.end()) {
      return checks::Outcome::Of(static_cast<model::CheckStatus>(std::stoi(it->second)));
    }
    if (check.type == model::CheckType::kExec) return checks::Outcome::Of(model::CheckStatus::kOk);
    return checks::Outcome::Of(model::CheckStatus::kNone);
  }

  size_t count() const {
    util::MutexLock lock(mu_);
    return runs_.size();
  }
  size_t CountNamed(const std::string& name) const {
    util::MutexLock lock(mu_);
    return std::count_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.name == name; });
  }
  std::vector<Run> runs() const {
    util::MutexLock lock(mu_);
    return runs_;
  }

  Gate& GateNamed(const std::string& name) {
    util::MutexLock lock(mu_);
    std::unique_ptr<Gate>& named = gates_[name];
    if (!named) named = std::make_unique<Gate>();
    return *named;
  }
  void OpenAll() {
    gate.Open();
    util::MutexLock lock(mu_);
    for (auto& [name, named] : gates_) named->Open();
  }

  Gate gate;

 private:
  mutable util::Mutex mu_;
  std::vector<Run> runs_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<Gate>> gates_ GUARDED_BY(mu_);
};

// A result sender that records each post; may block at a gate, fail with a text, or
// answer as a script says.
class FakeSender : public ResultSender {
 public:
  struct Sent {
    std::vector<std::string> endpoints;
    model::CheckResult result;
    const void* endpoints_at;  // which copy of the list the post was handed
    bool quiet;
    Clock::time_point at;
  };
  using Script = std::function<PostOutcome(const model::CheckResult& result, bool quiet)>;

  explicit FakeSender(bool block = false, std::string error = "")
      : block_(block), error_(std::move(error)) {}

  // From now on every post is answered by `script` (thread-safe).
  void Answer(Script script) {
    util::MutexLock lock(mu_);
    script_ = std::move(script);
  }

  PostOutcome Send(const std::vector<std::string>& endpoints, const model::CheckResult& result,
                   bool quiet) override {
    int now = ++in_progress_;
    int seen = max_in_progress_.load();
    while (now > seen && !max_in_progress_.compare_exchange_weak(seen, now)) {
    }
    if (block_) gate.Pass();
    Script script;
    {
      util::MutexLock lock(mu_);
      sent_.push_back(Sent{endpoints, result, &endpoints, quiet, Clock::now()});
      script = script_;
    }
    --in_progress_;
    if (script) return script(result, quiet);
    if (!error_.empty()) return PostOutcome::Final(util::Status::Error(error_));
    return PostOutcome{};
  }

  size_t count() const {
    util::MutexLock lock(mu_);
    return sent_.size();
  }
  std::vector<Sent> sent() const {
    util::MutexLock lock(mu_);
    return sent_;
  }
  int in_progress() const { return in_progress_.load(); }
  int max_in_progress() const { return max_in_progress_.load(); }

  Gate gate;

 private:
  const bool block_;
  const std::string error_;
  std::atomic<int> in_progress_{0};
  std::atomic<int> max_in_progress_{0};
  mutable util::Mutex mu_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  Script script_ GUARDED_BY(mu_);
};

// Short idle time so tests see posting threads end.
inline ResultPoster::Options FastPoster() {
  ResultPoster::Options options;
  options.idle_exit = 50ms;
  return options;
}

}  // namespace taviro::scheduling::testing
