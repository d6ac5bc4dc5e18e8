// SPDX-License-Identifier: MIT
#include "platform/posix/folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/platform.h"
#include "platform/posix/safe_open.h"

namespace zaridere::platform::folder_watch {

namespace {

// Every change of a name in the folder, and of the folder itself. Reading a
// file makes no event, so readers never disturb each other's tickets.
constexpr uint32_t kFolderMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
    IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Every change of the file's inode, through whichever name: its bytes, its
// status (a new hard link shows here only) and its end.
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                               IN_MASK_ADD;
// Events that end a folder's watch.
constexpr uint32_t kFolderGone =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// A folder's names share this many counters: names that share one merely
// send each other's readers back to stat().
constexpr size_t kNameSlots = 256;

// Watches of files that no cached version holds any more are kept for a
// while (the file is usually replaced soon, which ends its watch with no
// system call of ours), but never more than this many.
constexpr size_t kIdleFiles = 128;

constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

uint32_t SlotOf(std::string_view name) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<uint32_t>(h % kNameSlots);
}

// A folder whose versions change more often than they are read again is
// not worth watching: every write in it would queue events for us, paid by
// the writer, and our reads would still mostly go to the file. Over each
// window of this many checks, a folder where more than one in five failed
// is let go, and taken up again only after a number of reads by the stat
// rule that doubles each time (up to kColdMost), or starts short again once
// a window went well. So is one where events outnumber the checks that held
// more than twice over (a put makes about seven): writes there are so
// frequent that reading their events costs more than the stat() calls the
// watch spares. Only two such windows in a row count, not one burst of
// writes.
constexpr uint32_t kWindow = 16;
constexpr uint32_t kColdFirst = 256;
constexpr uint32_t kColdMost = 65536;

struct Folder {
  std::string path;
  uint32_t hits = 0;     // checks of the window that held
  uint32_t misses = 0;   // and that failed
  uint32_t events = 0;   // events of the window
  uint32_t strikes = 0;  // busy windows in a row
  int dir_fd = -1;
  uint64_t self = 0;                         // the folder's own last event
  std::array<uint64_t, kNameSlots> names{};  // last event of each slot
};

struct File {
  uint64_t self = 0;  // the inode's last event
  uint32_t refs = 0;  // tickets that hold it
};

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// The process's one watch instance. Events are counted in the order they are
// read; a ticket remembers the count at the read before its check, and any
// later event of its name, folder or inode, or any lost event, ends it. The
// mutex covers reading the queue and applying what it held, so that no
// thread sees an empty queue while another still applies events it took.
class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* watcher = new Watcher();  // never destroyed
    return *watcher;
  }

  bool Begin(const std::string& dir, std::string_view name, Ticket* ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Ready()) return false;
    // No read of the queue here: an event still queued is counted later,
    // past this ticket, which can only end the ticket early. The caller's
    // check or read comes after this point, so it sees at least what the
    // queue held.
    const uint64_t seen = count_;
    if (auto cold = cold_.find(dir); cold != cold_.end() && cold->second.skip) {
      --cold->second.skip;
      return false;
    }
    int dir_wd = WatchFolder(dir);
    if (dir_wd < 0) return false;
    int wd = WatchFile(dir_wd, name);
    if (wd < 0 && errno == ENOENT && Removed(dir_wd)) {
      // The folder held was removed (its watch ends only once it is let
      // go) and perhaps made again: watch what the path leads to now.
      Retire(dir_wd, true);
      dir_wd = WatchFolder(dir);
      if (dir_wd < 0) return false;
      wd = WatchFile(dir_wd, name);
    }
    if (wd < 0 || folders_.count(wd) != 0) return false;
    File& file = files_[wd];
    ++file.refs;
    ReleaseLocked(ticket);
    ticket->instance_ = instance_;
    ticket->dir_wd_ = dir_wd;
    ticket->file_wd_ = wd;
    ticket->slot_ = SlotOf(name);
    ticket->seen_ = seen;
    return true;
  }

  bool Unchanged(const Ticket& t) {
    std::lock_guard<std::mutex> lock(mu_);
    if (t.instance_ != instance_ || !Usable() || !Drain()) return false;
    if (lost_ > t.seen_) return false;
    auto folder = folders_.find(t.dir_wd_);
    if (folder == folders_.end()) return false;
    auto file = files_.find(t.file_wd_);
    bool held = folder->second.self <= t.seen_ &&
                folder->second.names[t.slot_] <= t.seen_ &&
                file != files_.end() && file->second.self <= t.seen_;
    Folder& f = folder->second;
    ++(held ? f.hits : f.misses);
    if (f.hits + f.misses >= kWindow) {
      const bool busy = f.misses * 4 > f.hits || f.events > 2 * f.hits;
      f.hits = 0;
      f.misses = 0;
      f.events = 0;
      if (!busy) {
        f.strikes = 0;
        cold_.erase(f.path);  // quiet again: the next wait starts short
      } else if (++f.strikes >= 2) {
        Cool(t.dir_wd_);
      }
    }
    return held;
  }

  void Release(Ticket* t) {
    std::lock_guard<std::mutex> lock(mu_);
    ReleaseLocked(t);
  }

  void LockForFork() { mu_.lock(); }

  // In the child only what is safe right after fork() happens here: the
  // descriptors are closed (the queue is the parent's), every ticket ends,
  // and the records are dropped at the child's next call.
  void UnlockAfterFork(bool child) {
    if (child) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      for (auto& [wd, folder] : folders_) {
        if (folder.dir_fd >= 0) close(folder.dir_fd);
        folder.dir_fd = -1;
      }
      ++instance_;
      forked_ = true;
    }
    mu_.unlock();
  }

  void SetEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    enabled_ = enabled;
  }

 private:
  bool Usable() const {
    return enabled_ && !broken_ && fd_ >= 0 &&
           owner_ == static_cast<pid_t>(ProcessId());
  }

  // Makes the instance when there is none; false when watching is off.
  bool Ready() {
    if (forked_) {
      files_.clear();
      folders_.clear();
      paths_.clear();
      idle_.clear();
      cold_.clear();
      broken_ = false;
      forked_ = false;
    }
    if (!enabled_ || broken_) return false;
    if (fd_ < 0) {
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) {
        // The per-user limit of instances: this process reads by stat().
        broken_ = true;
        return false;
      }
      owner_ = static_cast<pid_t>(ProcessId());
      ++instance_;
    }
    return owner_ == static_cast<pid_t>(ProcessId());
  }

  // Reads the queue until it is empty. A failed read gives watching up for
  // this process: nothing it held can be vouched for.
  bool Drain() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        GiveUp();
        return false;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        Apply(*ev);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      // A read hands out every queued event that fits: with room left for
      // the largest, the queue was empty when it answered, as good as an
      // EAGAIN.
      if (static_cast<size_t>(n) + kLargestEvent <= sizeof buf) return true;
    }
  }

  void Apply(const inotify_event& ev) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      lost_ = ++count_;
      return;
    }
    if (auto file = files_.find(ev.wd); file != files_.end()) {
      file->second.self = ++count_;
      if ((ev.mask & IN_IGNORED) != 0) files_.erase(file);
      return;
    }
    auto folder = folders_.find(ev.wd);
    if (folder == folders_.end()) return;  // a watch given up already
    ++folder->second.events;
    if (ev.len > 0 && ev.name[0] != '\0' && (ev.mask & kFolderGone) == 0) {
      folder->second.names[SlotOf(ev.name)] = ++count_;
      return;
    }
    folder->second.self = ++count_;
    if ((ev.mask & kFolderGone) != 0) {
      // Removed or moved away: a later read watches what the path leads to
      // then. The old watch ends with it (or is ended here, if the folder
      // only moved).
      Retire(ev.wd, (ev.mask & IN_IGNORED) == 0);
    }
  }

  void Cool(int wd) {
    Cold& cold = cold_[folders_[wd].path];
    cold.backoff = cold.backoff == 0          ? kColdFirst
                   : cold.backoff < kColdMost ? 2 * cold.backoff
                                              : kColdMost;
    cold.skip = cold.backoff;
    Retire(wd, true);
  }

  void Retire(int wd, bool remove_watch) {
    auto folder = folders_.find(wd);
    if (folder == folders_.end()) return;
    if (remove_watch) inotify_rm_watch(fd_, wd);
    if (folder->second.dir_fd >= 0) close(folder->second.dir_fd);
    for (auto it = paths_.begin(); it != paths_.end();) {
      it = it->second == wd ? paths_.erase(it) : std::next(it);
    }
    folders_.erase(folder);
  }

  int WatchFile(int dir_wd, std::string_view name) {
    std::string at = ProcFdPath(folders_[dir_wd].dir_fd);
    at += '/';
    at.append(name);
    return inotify_add_watch(fd_, at.c_str(), kFileMask);
  }

  // Whether the folder held for the watch is no longer linked.
  bool Removed(int dir_wd) {
    struct stat st {};
    return fstat(folders_[dir_wd].dir_fd, &st) == 0 && st.st_nlink == 0;
  }

  void GiveUp() {
    lost_ = ++count_;
    broken_ = true;
    close(fd_);
    fd_ = -1;
    for (auto& [wd, folder] : folders_) {
      if (folder.dir_fd >= 0) close(folder.dir_fd);
    }
    files_.clear();
    folders_.clear();
    paths_.clear();
    idle_.clear();
  }

  // The watch of the folder at `dir`, made when there is none; -1 when it
  // cannot be had. The folder is opened by safe_open's rules and watched
  // through its descriptor, so the watch is on the folder the layer's reads
  // resolve, whatever stands above it.
  int WatchFolder(const std::string& dir) {
    if (auto it = paths_.find(dir); it != paths_.end()) return it->second;
    int dir_fd = safe_open::OpenDirectory(dir.c_str());
    if (dir_fd < 0) return -1;
    int wd = inotify_add_watch(fd_, ProcFdPath(dir_fd).c_str(), kFolderMask);
    if (wd < 0 || files_.count(wd) != 0) {
      // No watch left (the per-user limit), or no /proc to name the folder.
      close(dir_fd);
      return -1;
    }
    auto [it, made] = folders_.try_emplace(wd);
    if (made) {
      it->second.dir_fd = dir_fd;
      it->second.path = dir;
    } else {
      close(dir_fd);  // the same folder by another path
    }
    paths_[dir] = wd;
    return wd;
  }

  void ReleaseLocked(Ticket* t) {
    if (t->instance_ == 0) return;
    if (t->instance_ == instance_) {
      auto file = files_.find(t->file_wd_);
      if (file != files_.end() && file->second.refs > 0 &&
          --file->second.refs == 0) {
        idle_.push_back(t->file_wd_);
        TrimIdle();
      }
    }
    t->instance_ = 0;
  }

  void TrimIdle() {
    while (idle_.size() > kIdleFiles) {
      int wd = idle_.front();
      idle_.pop_front();
      auto file = files_.find(wd);
      if (file == files_.end() || file->second.refs > 0) continue;
      inotify_rm_watch(fd_, wd);
      files_.erase(file);
    }
  }

  std::mutex mu_;
  int fd_ = -1;
  pid_t owner_ = 0;
  bool enabled_ = true;
  bool broken_ = false;
  bool forked_ = false;
  uint64_t instance_ = 0;  // counts the instances made; tickets name one
  uint64_t count_ = 0;     // events read
  uint64_t lost_ = 0;      // the count when events were last lost
  std::unordered_map<int, Folder> folders_;     // by watch
  std::unordered_map<std::string, int> paths_;  // folder path to watch
  std::unordered_map<int, File> files_;         // by watch
  std::deque<int> idle_;                        // files no ticket holds
  struct Cold {
    uint32_t skip = 0;     // reads left before the folder is watched again
    uint32_t backoff = 0;  // the last wait
  };
  std::unordered_map<std::string, Cold> cold_;  // folders let go, by path
};

Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    instance_ = other.instance_;
    dir_wd_ = other.dir_wd_;
    file_wd_ = other.file_wd_;
    slot_ = other.slot_;
    seen_ = other.seen_;
    other.instance_ = 0;
  }
  return *this;
}

void Ticket::Release() {
  if (instance_ == 0) return;
  try {
    Watcher::Get().Release(this);
  } catch (...) {
    // Only the idle list can allocate; the watch then stays with the file.
    instance_ = 0;
  }
}

bool Begin(const std::string& dir, std::string_view name, Ticket* ticket) {
  try {
    return Watcher::Get().Begin(dir, name, ticket);
  } catch (...) {
    return false;
  }
}

bool Unchanged(const Ticket& ticket) {
  if (!ticket.valid()) return false;
  try {
    return Watcher::Get().Unchanged(ticket);
  } catch (...) {
    return false;
  }
}

void LockForFork() { Watcher::Get().LockForFork(); }
void UnlockAfterFork(bool child) { Watcher::Get().UnlockAfterFork(child); }

void SetEnabledForTesting(bool enabled) { Watcher::Get().SetEnabled(enabled); }

}  // namespace zaridere::platform::folder_watch
