// SPDX-License-Identifier: MIT
// Session holders on POSIX: read locks on one byte per session id in the
// session folder's "holders.lck".
//
// The file is made whole or not at all: its text is written into a file of
// its own name and then linked to "holders.lck", which never replaces one
// that is there. It is never written, renamed or removed afterwards. Its
// text names an epoch drawn when it was made; a session records the epoch
// of the file its maker held it in, and a probe trusts the file only while
// it still carries that epoch. A file that someone removed and another
// process made again has a new epoch, and the holders of the old one, whose
// locks stay on the removed file, are out of sight: the probe then answers
// "unknown".
//
// Each process keeps one open description per file (locks of one
// description never conflict with each other, so several links of one
// process share one lock, counted here per id). When the name no longer
// leads to the file a process holds in, new holds go into the file the
// name leads to now; older holds stay where they were taken.
//
// Fork: the child closes its copies of the descriptors at once
// (pthread_atfork), so it never keeps its parent's locks alive once the
// parent is gone, and the parent's locks stay whatever the child does. The
// child's copies of holds release nothing.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/failure_note.h"
#include "common/platform.h"
#include "platform/posix/error.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/fork_registry.h"
#include "platform/posix/lock_file.h"
#include "platform/posix/safe_open.h"

namespace zaridere::platform::os {

namespace {

constexpr char kHoldersName[] = "holders.lck";
constexpr char kMagic[] = "ZRHOLD1 ";
constexpr size_t kMagicLength = sizeof kMagic - 1;
// The magic, sixteen hex digits of the epoch and a line feed.
constexpr size_t kTextLength = kMagicLength + 16 + 1;

struct HoldersFile {
  std::string dir;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t epoch = 0;
  std::map<int32_t, int> counts;
  int holds = 0;
  // The name led elsewhere when last looked at: no new holds come here.
  bool replaced = false;
  // A forked child's copy; its descriptor is closed.
  bool dead = false;
};

}  // namespace

struct types::SessionHoldObject {
  HoldersFile* file;
  int32_t id;
};

namespace {

// Constant-initialised, so that holds may be taken from load constructors.
std::mutex g_mutex;
std::vector<HoldersFile*>* g_files = nullptr;

void ChildAfterFork() {
  if (g_files != nullptr) {
    for (HoldersFile* f : *g_files) {
      if (f->fd >= 0) close(f->fd);
      f->fd = -1;
      f->dead = true;
    }
  }
}

// The epoch a file's text names, or 0 when the text is not a whole record.
uint64_t ParseEpoch(const char* text, size_t length) {
  if (length < kTextLength || std::memcmp(text, kMagic, kMagicLength) != 0 ||
      text[kTextLength - 1] != '\n') {
    return 0;
  }
  uint64_t epoch = 0;
  ParseHex64(std::string_view(text + kMagicLength, 16), &epoch);
  return epoch;
}

// Opens the record at `path` when it is a regular file of ours holding a
// whole text: the descriptor with its identity and epoch, or -1.
int OpenRecord(const std::string& path, int flags, struct stat* st,
               uint64_t* epoch) {
  // Beneath the checked base, and never through a link or into a FIFO.
  int fd = safe_open::Open(path.c_str(), flags);
  if (fd < 0) return -1;
  char text[kTextLength];
  ssize_t n = -1;
  if (fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid()) {
    n = pread(fd, text, sizeof text, 0);
  }
  *epoch = n > 0 ? ParseEpoch(text, static_cast<size_t>(n)) : 0;
  if (*epoch == 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint64_t NewEpoch() {
  std::random_device device;
  uint64_t e = (static_cast<uint64_t>(device()) << 32) ^ device() ^
               static_cast<uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count());
  return e == 0 ? 1 : e;
}

// Makes the record whole under a name of its own and links it into place;
// a record that is there already (made by another process meanwhile) is
// left as it is. False when nothing could be made.
bool MakeRecord(const std::string& dir) {
  char own[64];
  std::snprintf(own, sizeof own, "/holders.%ld.new",
                static_cast<long>(getpid()));
  // Both names are reached through one descriptor of the folder, so that a
  // folder swapped above it cannot receive the record.
  int dir_fd = safe_open::OpenDirectory(dir.c_str());
  if (dir_fd < 0) {
    NoteErrno(dir.c_str(), errno);
    return false;
  }
  unlinkat(dir_fd, own + 1, 0);
  int fd =
      safe_open::OpenAt(dir_fd, own + 1, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    NoteErrno((dir + own).c_str(), errno);
    close(dir_fd);
    return false;
  }
  char text[kTextLength + 1];
  std::snprintf(text, sizeof text, "%s%016llx\n", kMagic,
                static_cast<unsigned long long>(NewEpoch()));
  bool ok = WriteAll(fd, text, kTextLength);
  if (!ok) NoteErrno((dir + own).c_str(), errno);
  close(fd);
  bool linked = ok && (linkat(dir_fd, own + 1, dir_fd, kHoldersName, 0) == 0 ||
                       errno == EEXIST);
  if (ok && !linked) NoteErrno((dir + "/" + kHoldersName).c_str(), errno);
  unlinkat(dir_fd, own + 1, 0);
  close(dir_fd);
  return linked;
}

// Closes a file that was replaced once its last hold is gone.
void Forget(HoldersFile* f) {
  if (f->holds > 0 || !f->replaced || f->dead) return;
  for (auto it = g_files->begin(); it != g_files->end(); ++it) {
    if (*it == f) {
      g_files->erase(it);
      break;
    }
  }
  if (f->fd >= 0) close(f->fd);
  delete f;
}

// The file new holds of `dir` go into, opened (and made) when needed; with
// g_mutex held. Null when there is none: *untrusted then tells that no
// process can trust the record either (something that is not a whole
// record of ours stands in its place), so that holding nothing is safe;
// otherwise the record may be sound and this process merely failed to use
// it (no descriptors, say), or it is missing and cannot be made.
HoldersFile* CurrentFile(const std::string& dir, bool* untrusted) {
  *untrusted = false;
  if (g_files == nullptr) g_files = new std::vector<HoldersFile*>;
  std::string path = dir + "/" + kHoldersName;
  struct stat named {};
  bool have_name = safe_open::Stat(path.c_str(), &named) == 0;
  std::vector<HoldersFile*> idle;
  for (HoldersFile* f : *g_files) {
    if (f->dead || f->replaced || f->dir != dir) continue;
    if (have_name && named.st_dev == f->dev && named.st_ino == f->ino) {
      return f;
    }
    f->replaced = true;
    if (f->holds == 0) idle.push_back(f);
  }
  // A replaced file that holds nothing now is closed at once: no release
  // will come to forget it later.
  for (HoldersFile* f : idle) Forget(f);
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    uint64_t epoch = 0;
    // Everything that can throw comes before the open, so that a
    // descriptor is never left without an owner.
    auto f = std::make_unique<HoldersFile>();
    f->dir = dir;
    g_files->reserve(g_files->size() + 1);
    errno = 0;
    int fd = OpenRecord(path, O_RDWR, &st, &epoch);
    if (fd >= 0) {
      f->fd = fd;
      f->dev = st.st_dev;
      f->ino = st.st_ino;
      f->epoch = epoch;
      g_files->push_back(f.get());
      return f.release();
    }
    int err = errno;
    if (err != ENOENT) {
      // Opened but not a whole record of ours (errno 0 then), or a link or
      // a special file in its place: no probe trusts it. Anything else is
      // this process's own trouble.
      *untrusted = err == 0 || err == ELOOP || err == ENXIO || err == EPERM;
      if (!*untrusted) NoteErrno(path.c_str(), err);
      return nullptr;
    }
    // Never replaced: holders of another epoch may be in a file that is
    // there. Only a missing one is made; one that cannot be made (a full
    // or read-only folder) fails the hold, so that no session is made
    // without a record its probes could trust.
    if (!MakeRecord(dir)) return nullptr;
  }
  return nullptr;
}

}  // namespace

SessionHold HoldSession(const char* directory, int32_t id, uint64_t* epoch) {
  if (directory == nullptr || directory[0] == '\0' || id <= 0) return nullptr;
  fork_registry::Install();
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    bool untrusted = false;
    HoldersFile* f = CurrentFile(directory, &untrusted);
    if (f == nullptr) {
      if (!untrusted) return nullptr;
      // No record that a probe would trust: a hold of nothing, and no
      // epoch, so that the session's probes answer "unknown".
      if (epoch != nullptr) *epoch = 0;
      return new SessionHoldObject{nullptr, id};
    }
    // Allocated before the lock is taken, so that a failed allocation
    // leaves no lock behind.
    auto hold = std::make_unique<SessionHoldObject>(SessionHoldObject{f, id});
    int& count = f->counts[id];
    if (count == 0) {
      const int err = lock_file::TryReadLock(f->fd, id);
      if (err != 0) {
        NoteErrno((f->dir + "/" + kHoldersName).c_str(), err);
        f->counts.erase(id);
        return nullptr;
      }
    }
    ++count;
    ++f->holds;
    if (epoch != nullptr) *epoch = f->epoch;
    return hold.release();
  } catch (...) {
    failure::NoteSystem(directory, ENOMEM);
    return nullptr;
  }
}

void ReleaseSessionHold(SessionHold hold) {
  if (hold == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    HoldersFile* f = hold->file;
    if (f != nullptr && !f->dead) {
      auto it = f->counts.find(hold->id);
      if (it != f->counts.end() && --it->second == 0) {
        lock_file::Unlock(f->fd, hold->id);
        f->counts.erase(it);
      }
      --f->holds;
      Forget(f);
    }
  }
  delete hold;
}

SessionHolders ProbeSessionHolders(const char* directory, int32_t id,
                                   uint64_t epoch) {
  if (directory == nullptr || id <= 0 || epoch == 0) {
    return SessionHolders::kUnknown;
  }
  try {
    std::string path = std::string(directory) + "/" + kHoldersName;
    struct stat st {};
    uint64_t found = 0;
    // A description of its own, so that this process's holds count too.
    int fd = OpenRecord(path, O_RDONLY, &st, &found);
    if (fd < 0) return SessionHolders::kUnknown;
    SessionHolders answer = SessionHolders::kUnknown;
    bool held = false;
    if (found == epoch && lock_file::HeldByOthers(fd, id, id + 1, &held) == 0) {
      answer = held ? SessionHolders::kLive : SessionHolders::kNone;
    }
    close(fd);
    return answer;
  } catch (...) {
    return SessionHolders::kUnknown;
  }
}

uint64_t CurrentHoldersEpoch(const char* directory) {
  if (directory == nullptr || directory[0] == '\0') return 0;
  try {
    std::string path = std::string(directory) + "/" + kHoldersName;
    struct stat st {};
    uint64_t epoch = 0;
    int fd = OpenRecord(path, O_RDONLY, &st, &epoch);
    if (fd < 0) return 0;
    close(fd);
    return epoch;
  } catch (...) {
    return 0;
  }
}

}  // namespace zaridere::platform::os

namespace zaridere::platform::session_holders {

void PrepareFork() { os::g_mutex.lock(); }

void AfterFork(bool child) {
  if (child) os::ChildAfterFork();
  os::g_mutex.unlock();
}

void ReleaseForUnload() {
  std::lock_guard<std::mutex> lock(os::g_mutex);
  if (os::g_files == nullptr) return;
  for (os::HoldersFile* f : *os::g_files) {
    if (f->fd >= 0) close(f->fd);
    delete f;
  }
  delete os::g_files;
  os::g_files = nullptr;
}

}  // namespace zaridere::platform::session_holders
