// SPDX-License-Identifier: MIT
#include "store/link_protocol.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "common/load_hooks.h"
#include "common/process_state.h"
#include "report/report_error.h"
#include "store/host_lock.h"
#include "store/names.h"

namespace zaridere {

namespace {

// A kept decrement is tried again at the next connect or disconnect with
// this short a wait only, so that a stopped holder of the host lock delays
// those calls by milliseconds, not by the whole bound.
constexpr uint32_t kRetryWaitMs = 30;

// Gives up what a record keeps open once its link is given back or dropped.
void CloseRecord(LinkRecord* r) {
  platform::CloseSync(r->lock);
  r->lock = nullptr;
  platform::ReleaseSessionHold(r->hold);
  r->hold = nullptr;
}

// A kept decrement whose file stays unreadable is given up after this many
// attempts, so that a file made again without its session's keys does not
// keep a record for the life of the process.
constexpr int kMaxKeptAttempts = 200;

// How long the unload keeps trying the decrements it has to make.
constexpr int kUnloadRetryMs = 3000;

// kUnreadable: the file is there but its keys could not be read.
enum class Release { kDone, kRetry, kUnreadable };

// Resets the server entry of the record's service, but only while it still
// names the record's session: a session created meanwhile keeps its entry.
void ResetServerEntry(const LinkRecord& r, const char* section) {
  SmString server;
  if (!ServerFileAt(r.directory, r.host, &server)) return;
  const platform::ProfileKey key{kServerSection, section};
  char* named = nullptr;
  if (platform::GetProfileValues(&key, 1, &named, nullptr, server.Text()) &&
      CounterValue(named) == r.id) {
    // Reset over the entry read.
    const platform::ProfileExpectation expected{kServerSection, section, named};
    const platform::ProfileEntry zero{section, "0"};
    platform::WriteProfileStringsIf(&expected, 1, kServerSection, &zero, 1,
                                    server.Text());
  }
  platform::Free(named);
}

// With the host lock held: lowers the link count of the record's session,
// and deletes that session when the count reaches zero (*deleted is set
// then). Only the record's own session is touched: a file that carries
// another tag was replaced already, and there is nothing to give back. A
// file that is gone was deleted from outside: there is no count to lower
// either, but the server entry and the index entry that still name it go
// as a delete's would (*deleted is set too).
Release ReleaseLinkLocked(const LinkRecord& r, bool* deleted) {
  if (r.file.IsEmpty()) return Release::kDone;
  const bool gone = !platform::PathExists(r.file.Text());
  HostFilesGuard guard(r.host, false);
  // An ending process writes nothing without the files lock: the thread
  // that holds it may still be writing for a moment before it is ended.
  if (!guard.held() && ProcessEnding() && platform::ProfileRewritesInPlace()) {
    return gone ? Release::kDone : Release::kRetry;
  }
  if (gone) {
    SmString section = SectionSafeName(r.service.Text());
    if (!section.IsEmpty()) ResetServerEntry(r, section.Text());
    Unindex(r.directory, r.host, r.id, r.tag.Text());
    *deleted = true;
    return Release::kDone;
  }
  SmString section = SectionSafeName(r.service.Text());
  if (section.IsEmpty()) return Release::kRetry;
  int64_t n = 0;
  bool wrote = false;
  SmString found_tag;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kCountAttempts) return Release::kRetry;
    LinkState state;
    if (!state.Read(r.file, section.Text())) return Release::kRetry;
    found_tag.Assign(state.tag());
    // A file whose tag a person or another program dropped is still the
    // session while it counts links, as every check of a transfer takes it;
    // its count goes down, and its last link removes it.
    const bool tag_dropped =
        (state.tag() == nullptr || state.tag()[0] == '\0') && state.has_count();
    if (!(found_tag == r.tag) && !tag_dropped) {
      // Unreadable, gone, or not the session this link was counted in.
      return state.has_count() || !found_tag.IsEmpty() ? Release::kDone
                                                       : Release::kUnreadable;
    }
    n = static_cast<int64_t>(state.count()) - 1;
    platform::ConditionalWrite w = state.WriteCount(
        r.file, static_cast<int32_t>(n < INT32_MIN ? INT32_MIN : n));
    if (w == platform::ConditionalWrite::kChanged) continue;
    wrote = w == platform::ConditionalWrite::kWritten;
    break;
  }
  if (wrote && !found_tag.IsEmpty() && !StillTagged(r.file, found_tag)) {
    // The file was deleted from outside during the write, which made a new
    // one of the old name that only a stray count keeps: no holder may take
    // it for the session, so it goes.
    platform::RemoveFile(r.file.Text());
    return Release::kDone;
  }
  if (n > 0) return wrote ? Release::kDone : Release::kRetry;
  if (n < 0) {
    ReportError(kAppIdSelf, kReportLinkcountNegative,
                "linkCount negative value ");
  }
  // The session is deleted: its entry in the server file is reset only
  // while it still names this session, and only this session's file goes.
  ResetServerEntry(r, section.Text());
  if (!platform::RemoveFile(r.file.Text())) {
    if (!wrote) return Release::kRetry;
    ReportError(kAppIdSelf, 0, "Session delete File Delete fail");
  } else {
    Unindex(r.directory, r.host, r.id, r.tag.Text());
    *deleted = true;
  }
  return Release::kDone;
}

// Waits for the record's host lock (at most `wait_ms` in all, in one wait
// so that the waiter keeps its place in the lock's queue), gives the link
// back and releases the lock. kRetry when it must be tried again.
Release GiveBack(LinkRecord& r, uint32_t wait_ms, bool* deleted) {
  *deleted = false;
  const bool held = WaitForHostLock(r.host, &r.lock, wait_ms);
  if (!held) return Release::kRetry;
  const Release result = ReleaseLinkLocked(r, deleted);
  platform::ReleaseSemaphore(r.lock, 1, nullptr);
  return result;
}

// Closes the record of a link given back; when that deleted its session,
// the host's files go too should nothing else be left of the host. Only
// once the record's lock handle is closed can this process be the one
// that finds nobody holding the host.
void FinishRecord(LinkRecord* r, bool deleted) {
  CloseRecord(r);
  if (deleted) RemoveUnusedHostFiles(r->directory, r->host);
}

// Decrements that could not be made yet, in the order they were kept, as a
// chain of records that each own the next: keeping one allocates nothing,
// so it cannot fail for want of memory. The list lives in a heap block
// that is never freed, so the unload step can use it in any order of
// teardown.
struct KeptReleases {
  std::mutex mutex;
  std::unique_ptr<LinkRecord> first;
  LinkRecord* last = nullptr;
  size_t count = 0;
};

// Never destroyed at exit: the unload makes the kept decrements.
ProcessState<KeptReleases> g_kept;

KeptReleases& Kept() { return g_kept.Get(); }

std::unique_lock<std::mutex> LockKept(KeptReleases& k) {
  return LockUnlessEnding(k.mutex);
}

// Keeps the record for a later attempt; when even that cannot be done (an
// ending process whose list is held) the link is reported lost.
void Keep(std::unique_ptr<LinkRecord> r) {
  KeptReleases& k = Kept();
  std::unique_lock<std::mutex> lock = LockKept(k);
  if (lock.owns_lock()) {
    LinkRecord* kept = r.get();
    if (k.last != nullptr) {
      k.last->next = std::move(r);
    } else {
      k.first = std::move(r);
    }
    k.last = kept;
    ++k.count;
    return;
  }
  ReportError(kAppIdSelf, 0, "DelSessionData link could not be given back");
  CloseRecord(r.get());
}

// Number of decrements still kept.
size_t KeptReleaseCount() {
  KeptReleases& k = Kept();
  std::unique_lock<std::mutex> lock = LockKept(k);
  return lock.owns_lock() ? k.count : 0;
}

void RetryKeptOnce(bool last);

}  // namespace

void FreeKeptReleases() { g_kept.Free(); }

void RetryKeptReleases(bool last) {
  // An ending process makes one more attempt, briefly, and sleeps not.
  if (!last || ProcessEnding()) {
    RetryKeptOnce(last);
    return;
  }
  // At unload a decrement whose file cannot be written now (a full or
  // read-only folder) is the last chance to give the link back: it is tried
  // again for a few seconds before it is given up.
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(kUnloadRetryMs);
  for (;;) {
    RetryKeptOnce(false);
    if (KeptReleaseCount() == 0) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RetryKeptOnce(true);
}

namespace {

void RetryKeptOnce(bool last) {
  KeptReleases& k = Kept();
  std::unique_ptr<LinkRecord> taken;
  {
    std::unique_lock<std::mutex> lock = LockKept(k);
    if (!lock.owns_lock() || k.first == nullptr) return;
    taken = std::move(k.first);
    k.last = nullptr;
    k.count = 0;
  }
  // Each record is in one thread's hands at a time, so no decrement is
  // made twice.
  uint32_t pid = platform::ProcessId();
  while (taken != nullptr) {
    std::unique_ptr<LinkRecord> r = std::move(taken);
    taken = std::move(r->next);
    if (r->pid != pid) {
      // A forked child's copy of its parent's record: the link, the handle
      // and the hold are the parent's (releasing a copy of a hold changes
      // nothing).
      platform::ReleaseSessionHold(r->hold);
      continue;
    }
    bool deleted = false;
    Release result = GiveBack(*r, last ? LockWaitMs() : kRetryWaitMs, &deleted);
    if (result == Release::kUnreadable) ++r->attempts;
    if (result == Release::kDone) {
      FinishRecord(r.get(), deleted);
    } else if (last || r->attempts >= kMaxKeptAttempts) {
      ReportError(kAppIdSelf, 0, "Kept link could not be given back, dropped");
      CloseRecord(r.get());
    } else {
      Keep(std::move(r));
    }
  }
}

}  // namespace

void GiveBackLink(LinkRecord& record) {
  bool deleted = false;
  if (GiveBack(record, LockWaitMs(), &deleted) == Release::kDone) {
    FinishRecord(&record, deleted);
  } else {
    // The count cannot be changed safely now; the decrement is kept,
    // with the lock handle, and made at the next opportunity.
    ReportError(kAppIdSelf, 0,
                "DelSessionData host lock wait timed out, link kept");
    std::unique_ptr<LinkRecord> kept(new (std::nothrow)
                                         LinkRecord(std::move(record)));
    if (kept != nullptr) {
      Keep(std::move(kept));
    } else {
      ReportError(kAppIdSelf, 0, "DelSessionData link could not be given back");
      CloseRecord(&record);
    }
  }
}

Raise RaiseCount(const SmString& host, const SmString& service,
                 const SmString& file, bool joining, SmString* tag) {
  HostFilesGuard guard(host, false);
  SmString section = SectionSafeName(service.Text());
  if (section.IsEmpty()) return Raise::kFailed;
  for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
    LinkState state;
    if (!state.Read(file, section.Text())) return Raise::kFailed;
    // Neither tag nor count: the file is gone (deleted under the server
    // entry), or it is not a session file; a new session takes its place
    // rather than a count alone making it one.
    if (!state.has_count() && state.tag() == nullptr) return Raise::kDamaged;
    // A session's creator counts its first link before anyone can join, so
    // a tagged file without the service's count is no session of it.
    if (joining && !state.has_count()) return Raise::kDamaged;
    // A damaged count saturates: never past INT32_MAX, never below one for
    // this link.
    int32_t n = state.count();
    int32_t next = n < 0 ? 1 : (n == INT32_MAX ? INT32_MAX : n + 1);
    switch (state.WriteCount(file, next)) {
      case platform::ConditionalWrite::kChanged:
        continue;
      case platform::ConditionalWrite::kFailed:
        return Raise::kFailed;
      case platform::ConditionalWrite::kWritten:
        break;
    }
    state.TakeTag(tag);
    if (!tag->IsEmpty() && !StillTagged(file, *tag)) {
      // Deleted from outside during the write, which made a new file that
      // only this count keeps: it goes, and a new session takes its place.
      platform::RemoveFile(file.Text());
      return Raise::kDamaged;
    }
    return Raise::kCounted;
  }
  return Raise::kFailed;
}

}  // namespace zaridere
