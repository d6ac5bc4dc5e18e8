// SPDX-License-Identifier: MIT
#include "platform/posix/snapshot_cache.h"

#include <iterator>

namespace zaridere::platform::snapshot_cache {

// Decides when a file's change time is old enough to rely on, and keeps file snapshots in a list
// ordered by use, with a map from path to list node and a running total of charges. Store and Find
// both put their entry at the front and then evict from the back. Snapshots to let go are moved
// into locals declared before the lock guard, so those references are released after the mutex.
bool Settled(const struct stat& st) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  // Both parts must be zero: a modification time with 7 ns and a change time with 0 ns still gets
  // the 10 ms step.
  bool whole_seconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  int64_t step = whole_seconds ? 2000000000 : 10000000;
  return Nanoseconds(st.st_ctim) + step <= Nanoseconds(now);
}

SnapshotPtr SnapshotCache::Find(const std::string& path) {
  std::vector<SnapshotPtr> doomed;  // released after the mutex
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(path);
  if (it == map_.end()) {
    return oversized_ != nullptr && oversized_path_ == path ? oversized_
                                                            : nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  Entry& e = *it->second;
  // What was derived since it was stored counts now.
  size_t charge = e.snapshot->image->footprint();
  if (charge != e.charge) {
    // The subtraction is unsigned, yet a smaller charge also comes out right, because the wrapped
    // difference wraps total_ back; growth from 40 to 70 adds 30.
    total_ += charge - e.charge;
    e.charge = charge;
  }
  SnapshotPtr found = e.snapshot;
  EvictLocked(&doomed, &e);
  return found;
}

void SnapshotCache::Drop(const std::string& path, const SnapshotPtr& snapshot) {
  SnapshotPtr doomed;
  SnapshotPtr doomed_oversized;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(path);
  if (it != map_.end() && it->second->snapshot == snapshot) {
    doomed = std::move(it->second->snapshot);
    RemoveLocked(it);
  }
  if (oversized_ == snapshot && oversized_path_ == path) {
    doomed_oversized = std::move(oversized_);
  }
}

void SnapshotCache::Store(const std::string& path, const Identity& id,
                          FileImagePtr image, bool vouched,
                          const file_watch::Ticket& ticket,
                          uint32_t confirmed) {
  size_t charge = image->footprint();
  auto snapshot = std::make_shared<const Snapshot>(id, std::move(image),
                                                   vouched, ticket, confirmed);
  std::vector<SnapshotPtr> doomed;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(path);
  if (it != map_.end()) {
    doomed.push_back(std::move(it->second->snapshot));
    RemoveLocked(it);
  }
  if (oversized_ != nullptr && oversized_path_ == path) {
    doomed.push_back(std::move(oversized_));
  }
  if (!enabled_) return;
  // A charge equal to the budget still goes into the list.
  if (charge > budget_) {
    doomed.push_back(std::move(oversized_));
    oversized_path_ = path;
    oversized_ = std::move(snapshot);
    return;
  }
  lru_.push_front({path, std::move(snapshot), charge});
  map_.emplace(path, lru_.begin());
  total_ += charge;
  // With a budget of 100 and three charges of 40, the total of 120 evicts one entry and stops at
  // 80.
  EvictLocked(&doomed, &lru_.front());
}

void SnapshotCache::SetEnabled(bool enabled) {
  std::list<Entry> doomed;
  std::lock_guard<std::mutex> lock(mu_);
  enabled_ = enabled;
  if (!enabled) {
    doomed.swap(lru_);
    map_.clear();
    total_ = 0;
    doomed.push_back({std::move(oversized_path_), std::move(oversized_), 0});
  }
}

size_t SnapshotCache::SetBudget(size_t bytes) {
  std::vector<SnapshotPtr> doomed;
  std::lock_guard<std::mutex> lock(mu_);
  size_t before = budget_;
  budget_ = bytes;
  // With no entry to keep, the list may empty completely; the oversized file is not touched.
  EvictLocked(&doomed, nullptr);
  return before;
}

void SnapshotCache::RemoveLocked(Map::iterator it) {
  total_ -= it->second->charge;
  lru_.erase(it->second);
  // Erased last, because the two lines before reach the list node through this iterator.
  map_.erase(it);
}

void SnapshotCache::EvictLocked(std::vector<SnapshotPtr>* doomed,
                                const Entry* keep) {
  while (total_ > budget_ && !lru_.empty()) {
    Entry& last = lru_.back();
    if (&last == keep) {
      // A kept entry left alone stays even over budget, as when its image grew after it was
      // stored.
      if (lru_.size() == 1) break;
      lru_.splice(lru_.begin(), lru_, std::prev(lru_.end()));
      continue;
    }
    doomed->push_back(std::move(last.snapshot));
    total_ -= last.charge;
    // The path lives in the list node, so the map entry goes before the node is popped.
    map_.erase(last.path);
    lru_.pop_back();
  }
}

}  // namespace zaridere::platform::snapshot_cache
