/*
 * Keeps the results waiting to be posted in two deques: fresh ones in arrival order, and held ones
 * sorted by their `made` time. Every insertion goes through Count and then Shed, and every removal
 * goes through Uncount, so `bytes_` tracks what the two lines keep alive. Shared name and endpoint
 * blocks are recorded by address in `shared_` with a reference count. A block's size is therefore
 * added when the first waiting result refers to it and removed when the last one leaves. Shed
 * takes the older of the two line fronts until both bounds hold or only one result is left.
 */
#include "scheduling/result_store.h"

#include <algorithm>

namespace taviro::scheduling {
namespace {

size_t NameBytes(const void* block) {
  const auto* name = static_cast<const std::string*>(block);
  // Capacity rather than size is counted, so reserved but unused characters count too.
  return sizeof(std::string) + name->capacity();
}

size_t EndpointsBytes(const void* block) {
  const auto* list = static_cast<const std::vector<std::string>*>(block);
  // The vector object, its reserved slots, then each string's own capacity: a list with more slots
  // reserved than used costs more than its length suggests.
  size_t bytes = sizeof(*list) + list->capacity() * sizeof(std::string);
  for (const std::string& endpoint : *list) bytes += endpoint.capacity();
  return bytes;
}

std::optional<PendingResult> PopFront(std::deque<PendingResult>* line) {
  if (line->empty()) return std::nullopt;
  // The front is moved out before pop_front, which destroys the element.
  PendingResult item = std::move(line->front());
  line->pop_front();
  return item;
}

}  // namespace

ResultStore::ResultStore(Limits limits) : limits_(limits) {}

std::vector<PendingResult> ResultStore::AddFresh(PendingResult item) {
  Count(item);
  fresh_.push_back(std::move(item));
  // Shed runs after the item is counted and queued, so the bounds are checked with it included.
  return Shed();
}

std::vector<PendingResult> ResultStore::Hold(PendingResult item) {
  Count(item);
  // Mostly the newest (fresh results held during an outage); a retry that failed again
  // goes back in its place.
  auto at = std::upper_bound(held_.begin(), held_.end(), item.made,
                             [](auto made, const PendingResult& held) { return made < held.made; });
  // upper_bound places the item after any with an equal `made`, so equal times keep the order in
  // which they were held.
  held_.insert(at, std::move(item));
  return Shed();
}

std::optional<PendingResult> ResultStore::TakeFresh() {
  std::optional<PendingResult> item = PopFront(&fresh_);
  // An empty line gives nullopt and leaves the byte count untouched.
  if (item) Uncount(*item);
  return item;
}

std::optional<PendingResult> ResultStore::TakeOldestHeld() {
  std::optional<PendingResult> item = PopFront(&held_);
  if (item) Uncount(*item);
  return item;
}

std::optional<PendingResult> ResultStore::TakeNewestHeld() {
  if (held_.empty()) return std::nullopt;
  PendingResult item = std::move(held_.back());
  held_.pop_back();
  Uncount(item);
  return item;
}

std::vector<PendingResult> ResultStore::TakeAllHeld() {
  std::vector<PendingResult> all;
  all.reserve(held_.size());
  while (std::optional<PendingResult> item = TakeOldestHeld()) all.push_back(std::move(*item));
  return all;
}

void ResultStore::HoldAllFresh() {
  // Fresh results are newer than every held one except retries put back: merge by age.
  while (!fresh_.empty()) {
    PendingResult item = std::move(fresh_.front());
    fresh_.pop_front();
    auto at = std::upper_bound(held_.begin(), held_.end(), item.made,
                               [](auto made, const PendingResult& h) { return made < h.made; });
    // The item stays in the store, so size and bytes are unchanged and nothing is counted,
    // uncounted or shed.
    held_.insert(at, std::move(item));
  }
}

std::optional<PendingResult::Clock::time_point> ResultStore::OldestHeld() const {
  if (held_.empty()) return std::nullopt;
  return held_.front().made;
}

void ResultStore::Count(const PendingResult& item) {
  bytes_ += sizeof(PendingResult);
  if (item.check_name) CountBlock(item.check_name.get(), NameBytes);
  if (item.endpoints) CountBlock(item.endpoints.get(), EndpointsBytes);
}

void ResultStore::Uncount(const PendingResult& item) {
  bytes_ -= sizeof(PendingResult);
  if (item.check_name) UncountBlock(item.check_name.get());
  if (item.endpoints) UncountBlock(item.endpoints.get());
}

void ResultStore::CountBlock(const void* key, size_t (*measure)(const void*)) {
  // A block stays alive (and at its address) while a waiting result holds it, so its
  // address names it for as long as it is counted.
  Shared& shared = shared_[key];
  // Only the first reference measures and adds the block. Five results sharing one name add its
  // bytes once and raise refs to 5.
  if (shared.refs++ == 0) {
    shared.bytes = measure(key);
    bytes_ += shared.bytes;
  }
}

void ResultStore::UncountBlock(const void* key) {
  auto it = shared_.find(key);
  // An address that was never counted is ignored.
  if (it == shared_.end()) return;
  // The last reference subtracts the bytes measured at count time. Erasing the entry means a later
  // block at the same address is measured afresh.
  if (--it->second.refs == 0) {
    bytes_ -= it->second.bytes;
    shared_.erase(it);
  }
}

std::vector<PendingResult> ResultStore::Shed() {
  // A max_results of 0 acts as 1.
  const size_t max_results = std::max<size_t>(limits_.max_results, 1);
  std::vector<PendingResult> dropped;
  // `size() > 1` keeps one result even when it alone exceeds max_bytes.
  while (size() > 1 && (size() > max_results || bytes_ > limits_.max_bytes)) {
    bool held_is_older =
        !held_.empty() && (fresh_.empty() || held_.front().made <= fresh_.front().made);
    std::optional<PendingResult> oldest = held_is_older ? TakeOldestHeld() : TakeFresh();
    dropped.push_back(std::move(*oldest));
  }
  return dropped;
}

}  // namespace taviro::scheduling
