// SPDX-License-Identifier: MIT
// The link count that all processes of the user keep in a session file:
// raising it for a new link, giving a link back (deleting the session with
// the last one), and the queue of decrements that could not be made at once
// and are made later, exactly once.
#ifndef ZARIDERE_STORE_LINK_PROTOCOL_H_
#define ZARIDERE_STORE_LINK_PROTOCOL_H_

#include <cstdint>
#include <memory>

#include "common/platform.h"
#include "common/profile_number.h"
#include "common/sm_string.h"
#include "store/session_files.h"

namespace zaridere {

// How often a link-count change is computed again when the count changed
// between its reading and its writing. The host lock keeps other changes
// out, except while a removed lock file leaves two holders of it for a
// moment; more attempts than this mean the file keeps changing under us.
inline constexpr int kCountAttempts = 16;

// A session file's tag and a service's link count from one reading of it,
// as the texts stood (null when missing), so that a new count is written
// only over the one it was computed from.
class LinkState {
 public:
  LinkState() = default;
  ~LinkState() {
    for (char* v : values_) platform::Free(v);
  }
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  // False when memory ran out.
  bool Read(const SmString& file, const char* section) {
    section_ = section;
    const platform::ProfileKey keys[2] = {{kSessionTagSection, kSessionTagKey},
                                          {section, kLinkCountKey}};
    return platform::GetProfileValues(keys, 2, values_, nullptr, file.Text());
  }
  const char* tag() const { return values_[0]; }
  const char* count_text() const { return values_[1]; }
  bool has_count() const { return values_[1] != nullptr; }
  // Bounded as the profile services read numbers, so it never overflows.
  int32_t count() const {
    return values_[1] != nullptr
               ? static_cast<int32_t>(ParseProfileNumber(values_[1]))
               : 0;
  }

  // Hands the tag read over to `out` (absent when there was none).
  void TakeTag(SmString* out) {
    out->Adopt(values_[0]);
    values_[0] = nullptr;
  }

  // Writes `count` into the file if its tag and count are still as read.
  platform::ConditionalWrite WriteCount(const SmString& file,
                                        int32_t count) const {
    SmString text;
    if (!text.Format("%d", static_cast<int>(count))) {
      return platform::ConditionalWrite::kFailed;
    }
    const platform::ProfileExpectation expected[2] = {
        {kSessionTagSection, kSessionTagKey, values_[0]},
        {section_, kLinkCountKey, values_[1]}};
    const platform::ProfileEntry entry{kLinkCountKey, text.Text()};
    return platform::WriteProfileStringsIf(expected, 2, section_, &entry, 1,
                                           file.Text());
  }

 private:
  const char* section_ = nullptr;
  char* values_[2] = {nullptr, nullptr};
};

// What it takes to give a link back after its object is gone: the session
// it was counted in and the host lock handle, which stays open so that the
// lock cannot look unused to a first opener while the link is counted.
struct LinkRecord {
  SmString directory;
  SmString host;
  SmString service;
  SmString file;
  SmString tag;
  int32_t id = 0;
  platform::SyncHandle lock = nullptr;
  // The process's hold on the session, given back with the link.
  platform::SessionHold hold = nullptr;
  uint32_t pid = 0;
  int attempts = 0;
  // The record kept after this one, while it waits for its decrement.
  std::unique_ptr<LinkRecord> next;
};

// With the host lock held: raises the link count of the service in `file`
// and reads the session's tag. kDamaged: the file holds neither, so it is
// no session (a write that raced its deletion made it again), or, when
// `joining` a session this call did not make, it is tagged but holds no
// count of the service: another service's session that took a number the
// server file still named. Nothing is written then.
enum class Raise { kCounted, kFailed, kDamaged };
Raise RaiseCount(const SmString& host, const SmString& service,
                 const SmString& file, bool joining, SmString* tag);

// Gives the record's link back, waiting for its host lock within the
// bound; a decrement that cannot be made now is kept, with the record's
// lock handle and hold, and made at the next opportunity. The record's
// handles are given up or kept either way.
void GiveBackLink(LinkRecord& record);

// Makes the decrements that were kept because they could not be made when
// their objects let go. `last`: the library is being unloaded; what still
// fails is reported and dropped. A forked child drops its parent's.
void RetryKeptReleases(bool last);
// Frees what kept the decrements, at an unload that no call outlives.
void FreeKeptReleases();

}  // namespace zaridere

#endif  // ZARIDERE_STORE_LINK_PROTOCOL_H_
