/*
 * Tests ResultStore's bounds and ordering with numbered results. Each number sets both the last
 * byte of the check id and the `made` time in seconds, so what a store drops or returns can be
 * read back as a list of numbers.
 */
#include "scheduling/result_store.h"

#include <gtest/gtest.h>

#include "scheduling/test_support.h"

namespace taviro::scheduling {
namespace {

using namespace testing;

constexpr size_t kMiB = size_t{1} << 20;

// `made` is n seconds after the clock's epoch, so a lower number is an older result.
PendingResult Numbered(uint8_t n, std::shared_ptr<const std::string> name,
                       SharedEndpoints endpoints) {
  PendingResult item{model::CheckResult{}, std::move(name), std::move(endpoints)};
  item.result.subject_check.check_id = IdOf(n);
  item.made = Clock::time_point() + std::chrono::seconds(n);
  return item;
}

// Byte 15 is where IdOf stores n.
std::vector<uint8_t> Numbers(const std::vector<PendingResult>& items) {
  std::vector<uint8_t> numbers;
  for (const PendingResult& item : items)
    numbers.push_back(item.result.subject_check.check_id.bytes[15]);
  return numbers;
}

// What a store keeps and drops when results share (or do not share) a large name or
// Coordinators list.
TEST(ResultStoreTest, BoundsCountSharedBlocksOnce) {
  auto big_name = std::make_shared<const std::string>(kMiB, 'n');
  auto big_list = ShareEndpoints(std::vector<std::string>(100000, "127.0.0.1:9"));
  struct Row {
    const char* what;
    bool shared;  // every result shares the big name and list
    ResultStore::Limits limits;
    size_t kept;
    std::vector<uint8_t> dropped;
  } rows[] = {
      {"count bound drops the oldest", true, {3, 64 * kMiB}, 3, {1, 2}},
      {"shared blocks count once", true, {100, 8 * kMiB}, 5, {}},
      {"distinct blocks count each", false, {100, 4 * kMiB}, 2, {1, 2, 3}},
      {"the newest is kept even alone over the bound", false, {100, kMiB / 2}, 1, {1, 2, 3, 4}},
  };
  // In "distinct blocks count each", every result carries its own 1 MiB name plus a half-MiB
  // endpoint, about 1.5 MiB in all. Under a 4 MiB bound only results 4 and 5 fit, so 1 to 3 are
  // dropped. With a half-MiB bound, every result is over the bound alone, but the newest one is
  // kept.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ResultStore store(row.limits);
    std::vector<PendingResult> dropped;
    for (uint8_t n = 1; n <= 5; ++n) {
      // Shared rows reuse one name and list, so every result points at the same two addresses.
      auto name = row.shared ? big_name : std::make_shared<const std::string>(kMiB, 'n');
      auto list = row.shared ? big_list : ShareEndpoints({std::string(kMiB / 2, 'e')});
      for (PendingResult& old : store.AddFresh(Numbered(n, name, list)))
        dropped.push_back(std::move(old));
    }
    EXPECT_EQ(store.size(), row.kept);
    EXPECT_EQ(Numbers(dropped), row.dropped);
    // The 2 MiB floor covers the lone result of about 1.5 MiB that the last row keeps over its
    // half-MiB bound.
    EXPECT_LE(store.bytes(), std::max(row.limits.max_bytes, 2 * kMiB));
    // Drains every fresh result; each TakeFresh uncounts its item and any block whose last
    // reference leaves.
    while (store.TakeFresh()) {
    }
    EXPECT_EQ(store.bytes(), 0u);  // every block uncounted once its last result left
  }
}

// With held [1, 3] and fresh [4, 5] the store is full at 4, so adding 6 drops the older front,
// held 1 (1 s against 4 s).
TEST(ResultStoreTest, HeldResultsShareTheBoundAndKeepTheirAge) {
  ResultStore store({4, 64 * kMiB});
  auto name = std::make_shared<const std::string>("c");
  auto list = ShareEndpoints({"a:1"});
  store.Hold(Numbered(3, name, list));
  store.Hold(Numbered(1, name, list));  // a retry put back goes in its place
  store.AddFresh(Numbered(4, name, list));
  store.AddFresh(Numbered(5, name, list));
  // Full: the oldest of either line goes first.
  EXPECT_EQ(Numbers(store.AddFresh(Numbered(6, name, list))), std::vector<uint8_t>{1});
  // After 1 is dropped, held 3 is the oldest.
  EXPECT_EQ(store.OldestHeld(), Clock::time_point() + std::chrono::seconds(3));
  // The merge gives held [3, 4, 5, 6], so the newest is 6 and the rest come out as 3, 4, 5.
  store.HoldAllFresh();
  EXPECT_EQ(store.fresh(), 0u);
  EXPECT_EQ(store.TakeNewestHeld()->made, Clock::time_point() + std::chrono::seconds(6));
  EXPECT_EQ(Numbers(store.TakeAllHeld()), (std::vector<uint8_t>{3, 4, 5}));
  // Every result is gone, so the shared name and list are uncounted as well.
  EXPECT_EQ(store.bytes(), 0u);
}

}  // namespace
}  // namespace taviro::scheduling
