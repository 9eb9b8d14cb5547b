#include "scheduling/check_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "scheduling/test_support.h"
#include "util/logging.h"

namespace taviro::scheduling {
namespace {

using namespace testing;

model::AgentConfig Config(std::vector<model::Check> checks, uint8_t subject = 50,
                          std::vector<std::string> coordinators = {"http://a"}) {
  model::AgentConfig config;
  config.id = IdOf(subject);
  config.name = "subject";
  config.coordinators = std::move(coordinators);
  config.checks = std::move(checks);
  return config;
}

// A registry with a recording runner and sender.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_unique<CheckRegistry>(runner_->AsRunner(runner_), poster_, Options());
  }

  virtual CheckRegistry::Options Options() { return CheckRegistry::Options{}; }

  void TearDown() override {
    runner_->OpenAll();
    registry_->StopAllChecks();
    EXPECT_TRUE(registry_->WaitUntilWorkersEnded(Deadline()));
    EXPECT_TRUE(poster_.WaitUntilIdle(Deadline()));
  }

  int Adding() { return log_.CountContaining("Adding check "); }
  int Stopped() { return log_.CountContaining(" stopped."); }

  util::LogCapture log_;
  std::shared_ptr<FakeRunner> runner_ = FakeRunner::Make();
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  ResultPoster poster_{sender_, FastPoster()};
  std::unique_ptr<CheckRegistry> registry_;
};

TEST_F(RegistryTest, ReconcilesStartsUpdatesAndStops) {
  model::AgentConfig three =
      Config({MakeCheck(1, "one"), MakeCheck(2, "two"), MakeCheck(3, "three")});
  registry_->UpdateChecks(three);
  EXPECT_EQ(registry_->size(), 3u);
  EXPECT_EQ(Adding(), 3);
  for (const char* name : {"one", "two", "three"}) {
    EXPECT_TRUE(log_.Has(std::string("Adding check ") + name));
  }
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() == 3; }));

  // The same configuration, and one with a new interval: updates only.
  registry_->UpdateChecks(three);
  three.checks[0].interval = 30;
  registry_->UpdateChecks(three);
  EXPECT_EQ(registry_->size(), 3u);
  EXPECT_EQ(registry_->live_workers(), 3u);
  EXPECT_EQ(Adding(), 3);
  EXPECT_EQ(Stopped(), 0);
  EXPECT_EQ(runner_->count(), 3u);  // an update causes no run

  // One check missing: its worker stops and leaves the registry.
  registry_->UpdateChecks(Config({MakeCheck(1, "one"), MakeCheck(3, "three")}));
  EXPECT_EQ(registry_->size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return log_.Has("Check two stopped."); }));
  EXPECT_TRUE(WaitUntil([&] { return registry_->live_workers() == 2; }));
  EXPECT_EQ(Adding(), 3);

  // An empty list stops everything.
  registry_->UpdateChecks(Config({}));
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_TRUE(registry_->WaitUntilWorkersEnded(Deadline()));
  EXPECT_EQ(Stopped(), 3);
}

TEST_F(RegistryTest, TheLaterOfTwoChecksWithOneIdRuns) {
  registry_->UpdateChecks(
      Config({MakeCheck(1, "first", 60, model::CheckType::kExec, {{"v", "1"}}),
              MakeCheck(1, "second", 60, model::CheckType::kExec, {{"v", "2"}})}));
  EXPECT_EQ(registry_->size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() == 1; }));
  EXPECT_EQ(runner_->runs()[0].name, "second");
  EXPECT_EQ(runner_->runs()[0].params, (model::Parameters{{"v", "2"}}));
  EXPECT_TRUE(log_.Has("Adding check second"));
  EXPECT_FALSE(log_.Has("Adding check first"));
}

TEST(RegistrySharingTest, WorkersRunTheLastCheckOfEachIdInTheSharedConfigurationItself) {
  // Out of order and interleaved, the later check of an ID still replaces the earlier;
  // and a worker runs the very check of the configuration it was given, not a copy.
  auto config = std::make_shared<const model::AgentConfig>(
      Config({MakeCheck(3, "a"), MakeCheck(1, "b"), MakeCheck(3, "c"), MakeCheck(2, "d"),
              MakeCheck(1, "e")}));
  util::LogCapture log;
  log.set_echo(false);
  util::Mutex mu;
  std::map<std::string, const model::Check*> ran;
  ResultPoster poster(std::make_shared<FakeSender>(), FastPoster());
  CheckRegistry registry(
      [&](const model::Check& check) {
        util::MutexLock lock(mu);
        ran[check.name] = &check;
        return checks::Outcome::Of(model::CheckStatus::kNone);
      },
      poster);
  registry.UpdateChecks(config);
  EXPECT_EQ(registry.size(), 3u);
  ASSERT_TRUE(WaitUntil([&] {
    util::MutexLock lock(mu);
    return ran.size() >= 3;
  }));
  {
    util::MutexLock lock(mu);
    EXPECT_EQ(
        ran, (std::map<std::string, const model::Check*>{
                 {"c", &config->checks[2]}, {"d", &config->checks[3]}, {"e", &config->checks[4]}}));
  }
  registry.StopAllChecks();
  EXPECT_TRUE(registry.WaitUntilWorkersEnded(Deadline()));
}

TEST_F(RegistryTest, ACheckWhoseIdChangesIsStoppedAndStartedAfresh) {
  registry_->UpdateChecks(Config({MakeCheck(1, "old")}));
  registry_->UpdateChecks(Config({MakeCheck(2, "new")}));
  EXPECT_EQ(registry_->size(), 1u);
  EXPECT_TRUE(log_.Has("Adding check new"));
  EXPECT_TRUE(WaitUntil([&] { return log_.Has("Check old stopped."); }));
  EXPECT_TRUE(WaitUntil([&] { return runner_->CountNamed("new") == 1; }));
}

TEST_F(RegistryTest, NewSubjectAndCoordinatorsReachLaterResults) {
  registry_->UpdateChecks(Config({MakeCheck(1, "c", 1)}, 50, {"http://a"}));
  registry_->UpdateChecks(Config({MakeCheck(1, "c", 1)}, 51, {"http://b", "http://c"}));
  // The first run posted with the first configuration; the next tick, a second later,
  // with the new one.
  ASSERT_TRUE(WaitUntil([&] { return sender_->count() >= 2; }));
  std::vector<FakeSender::Sent> sent = sender_->sent();
  EXPECT_EQ(sent[0].result.subject_check.subject_id, IdOf(50));
  EXPECT_EQ(sent[0].endpoints, (std::vector<std::string>{"http://a"}));
  EXPECT_EQ(sent[1].result.subject_check.subject_id, IdOf(51));
  EXPECT_EQ(sent[1].endpoints, (std::vector<std::string>{"http://b", "http://c"}));
}

TEST_F(RegistryTest, ResultsOfOneConfigurationShareOneCoordinatorsList) {
  // A long list must not be copied into every result that waits for a Coordinator.
  std::vector<std::string> many(1000, "127.0.0.1:9");
  registry_->UpdateChecks(Config({MakeCheck(1, "a"), MakeCheck(2, "b")}, 50, many));
  ASSERT_TRUE(WaitUntil([&] { return sender_->count() == 2; }));
  std::vector<FakeSender::Sent> sent = sender_->sent();
  EXPECT_EQ(sent[0].endpoints, many);
  EXPECT_EQ(sent[0].endpoints_at, sent[1].endpoints_at);
}

TEST_F(RegistryTest, WorkersOwnTheirCopyOfTheConfiguration) {
  auto config = std::make_unique<model::AgentConfig>(
      Config({MakeCheck(1, "copy", 0, model::CheckType::kExec, {{"k", "v"}})}));
  log_.set_echo(false);
  registry_->UpdateChecks(*config);
  config.reset();  // the record may go away while the worker runs back-to-back
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() >= 3; }));
  registry_->UpdateChecks(Config({}));
  EXPECT_TRUE(registry_->WaitUntilWorkersEnded(Deadline()));
  for (const FakeRunner::Run& run : runner_->runs()) EXPECT_EQ(run.params.at("k"), "v");
}

TEST_F(RegistryTest, StopAllChecksIsFinal) {
  std::vector<model::Check> checks;
  for (uint8_t id = 1; id <= 20; ++id) checks.push_back(MakeCheck(id, "w" + std::to_string(id)));
  registry_->UpdateChecks(Config(checks));
  registry_->StopAllChecks();
  // Every stop line is out once it returns: a process that ends right then loses none.
  EXPECT_EQ(Stopped(), 20);
  EXPECT_TRUE(registry_->WaitUntilWorkersEnded(Deadline()));
  EXPECT_EQ(registry_->size(), 20u);                      // entries stay
  registry_->UpdateChecks(Config({MakeCheck(30, "c")}));  // ignored, does not hang
  EXPECT_FALSE(log_.Has("Adding check c"));
  EXPECT_EQ(registry_->live_workers(), 0u);
}

model::Check Blocking(uint8_t id, std::string name, std::string gate, int32_t interval = 60) {
  return MakeCheck(id, std::move(name), interval, model::CheckType::kExec, {{"block", gate}});
}

TEST_F(RegistryTest, AnUpdateReachesEveryBusyWorkerAndStartsNewChecksWithoutWaiting) {
  registry_->UpdateChecks(Config({Blocking(1, "a", "a"), Blocking(2, "b", "b")}));
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() == 2; }));
  // Both are in a run. The update waits for them (the limit is a minute), but a new
  // check starts at once, and b takes its record as soon as its own run ends, though a
  // is still running.
  std::atomic<bool> done{false};
  std::thread update([&] {
    registry_->UpdateChecks(Config({MakeCheck(1, "a2"), MakeCheck(2, "b2", 1), MakeCheck(3, "c")}));
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return runner_->CountNamed("c") == 1; }));
  runner_->GateNamed("b").Open();
  EXPECT_TRUE(WaitUntil([&] { return runner_->CountNamed("b2") >= 1; }));
  EXPECT_FALSE(done);
  runner_->GateNamed("a").Open();
  update.join();
  EXPECT_EQ(registry_->size(), 3u);
  EXPECT_EQ(log_.CountContaining("still running"), 0);
}

TEST_F(RegistryTest, TheStopEndsTheWaitOfAReconfiguration) {
  registry_->UpdateChecks(Config({Blocking(1, "a", "a")}));
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() == 1; }));
  std::atomic<bool> done{false};
  std::thread update([&] {
    registry_->UpdateChecks(Config({MakeCheck(1, "renamed"), MakeCheck(2, "new")}));
    done = true;
  });
  // New checks start before the wait begins.
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Adding check new"); }));
  registry_->BeginStop();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));  // not after the minute's limit
  update.join();
  registry_->UpdateChecks(Config({MakeCheck(3, "late")}));  // the stop has begun: not applied
  EXPECT_FALSE(log_.Has("Adding check late"));
  EXPECT_EQ(log_.CountContaining("still running"), 0);
  runner_->GateNamed("a").Open();
  registry_->StopAllChecks();
  EXPECT_TRUE(registry_->WaitUntilWorkersEnded(Deadline()));
  EXPECT_EQ(Stopped(), 2);
}

// A run that outlasts the hand-over limit no longer holds up the registry.
class BusyRegistryTest : public RegistryTest {
 protected:
  CheckRegistry::Options Options() override {
    CheckRegistry::Options options = RegistryTest::Options();
    options.handover_limit = 100ms;
    return options;
  }
};

TEST_F(BusyRegistryTest, BusyWorkerTakesItsUpdateWhenTheRunEnds) {
  registry_->UpdateChecks(
      Config({MakeCheck(1, "stuck", 60, model::CheckType::kExec, {{"block", ""}})}));
  ASSERT_TRUE(WaitUntil([&] { return runner_->count() == 1; }));
  registry_->UpdateChecks(Config({MakeCheck(1, "renamed")}));
  // Still busy: the newer record replaces the untaken one without a second wait.
  registry_->UpdateChecks(Config({MakeCheck(1, "renamed again", 0)}));
  EXPECT_EQ(log_.CountContaining("still running"), 1);
  log_.set_echo(false);
  runner_->gate.Open();
  // Period zero makes the worker run at once once it has taken the update.
  ASSERT_TRUE(WaitUntil([&] { return runner_->CountNamed("renamed again") >= 1; }));
  EXPECT_EQ(runner_->CountNamed("renamed"), 0u);
  registry_->StopAllChecks();
  EXPECT_TRUE(registry_->WaitUntilWorkersEnded(Deadline()));
  EXPECT_TRUE(log_.Has("Check renamed again stopped."));
}

}  // namespace
}  // namespace taviro::scheduling
