// SPDX-License-Identifier: MIT
#include "platform/posix/file_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/process_state.h"
#include "platform/posix/safe_open.h"

namespace zaridere::platform::file_watch {

namespace {

// The inode's every change, through whichever name: its bytes, its status
// (a rename over its name, its removal and a new hard link change its link
// count) and its end.
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                               IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
// Only the folder's own moves: the events of the names in it, which other
// sessions' writes make all the time, are not asked for.
constexpr uint32_t kFolderMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

bool InstancesArePlentiful() {
  FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_instances", "re");
  if (f == nullptr) return false;
  long most = 0;
  const bool read = std::fscanf(f, "%ld", &most) == 1;
  std::fclose(f);
  return read && most >= kFewestInstances;
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The calling thread's view: how deep, and the queue it has read (0: none
// yet).
thread_local int t_view_depth = 0;
thread_local uint64_t t_view_read = 0;

}  // namespace

// The process's one queue. Events are numbered in the order they are read;
// a ticket holds while no event of its watches, and no lost event, has a
// number past the one it noted. The mutex covers reading the queue and
// applying what it held, so that no thread finds the queue empty while
// another still applies events it took from it.
class Watcher {
 public:
  // Never destroyed at exit (docs/DESIGN.md, "Load and unload"); freed by
  // ReleaseForUnload.
  static Watcher& Get() { return g_watcher.Get(); }
  static inline ProcessState<Watcher> g_watcher;

  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    if (fd_ >= 0) close(fd_);
  }

  Ticket Begin(const std::string& path) {
    Ticket t;
    std::string name;
    uint64_t base = 0;
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) close(fd);
      }
    } dir{safe_open::OpenFolderBelowBase(path.c_str(), &name, &base)};
    if (dir.fd < 0) return t;
    std::lock_guard<std::mutex> lock(mu_);
    return BeginLocked(path, dir.fd, name, base);
  }

  bool Unchanged(const Ticket& t, bool fresh) {
    if (!t.valid()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (t.instance != instance_ || !Usable() ||
        t.base != safe_open::BaseGeneration()) {
      return false;
    }
    // Within a view the queue is read once; what other threads read since
    // counts too, which can only end tickets sooner.
    if (fresh || t_view_depth == 0 || t_view_read != instance_) {
      if (!Drain()) return false;
      if (t_view_depth > 0) t_view_read = instance_;
    }
    if (lost_ > t.seen) return false;
    auto folder = last_.find(t.folder_wd);
    auto file = last_.find(t.file_wd);
    return folder != last_.end() && file != last_.end() &&
           folder->second <= t.seen && file->second <= t.seen;
  }

  void LockForFork() { mu_.lock(); }

  // In the child only what is safe right after fork() happens here: the
  // copy of the parent's queue is closed and every ticket ends; the records
  // go at the child's next use.
  void UnlockAfterFork(bool child) {
    if (child) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      ++instance_;
      forked_ = true;
    }
    mu_.unlock();
  }

  void SetEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    enabled_ = enabled;
    // Tests watch even where queues are few: they make only a handful.
    forced_ = enabled;
    if (enabled) broken_ = false;
    if (!enabled) ++instance_;
  }

 private:
  bool Usable() const { return enabled_ && !broken_ && fd_ >= 0; }

  Ticket BeginLocked(const std::string& path, int dir, const std::string& name,
                     uint64_t base) {
    Ticket t;
    if (!Ready() || !Drain()) return t;
    struct stat folder_st {};
    if (fstat(dir, &folder_st) != 0) return t;
    const std::string at = ProcFdPath(dir);
    int folder_wd = inotify_add_watch(fd_, at.c_str(), kFolderMask);
    if (folder_wd < 0) return t;
    Track(folder_wd, false);
    int file_wd = inotify_add_watch(fd_, (at + "/" + name).c_str(), kFileMask);
    if (file_wd < 0 || file_wd == folder_wd) return t;
    Track(file_wd, true);
    // The inode watched, and whether the folder watched is still the one
    // the path leads through: either may have been replaced while the
    // watches were being made.
    struct stat file_st {};
    struct stat named {};
    std::string folder_path = path.substr(0, path.size() - name.size() - 1);
    if (fstatat(dir, name.c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(file_st.st_mode) ||
        safe_open::Stat(folder_path.c_str(), &named) != 0 ||
        named.st_dev != folder_st.st_dev || named.st_ino != folder_st.st_ino) {
      return t;
    }
    t.instance = instance_;
    t.base = base;
    t.folder_wd = folder_wd;
    t.file_wd = file_wd;
    t.dev = static_cast<uint64_t>(file_st.st_dev);
    t.ino = static_cast<uint64_t>(file_st.st_ino);
    t.seen = count_;
    return t;
  }

  // Makes the queue when there is none; false when watching is off.
  bool Ready() {
    if (forked_) {
      last_.clear();
      files_.clear();
      broken_ = false;
      forked_ = false;
    }
    if (!enabled_ || broken_) return false;
    if (fd_ < 0) {
      if (!forced_ && !InstancesArePlentiful()) {
        broken_ = true;
        return false;
      }
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) {
        // The per-user limit of queues: this process reads by stat().
        broken_ = true;
        return false;
      }
      ++instance_;
    }
    return true;
  }

  // A watch whose events count from now. An inode watched already keeps
  // its watch, and the number of its last event.
  void Track(int wd, bool file) {
    if (!last_.emplace(wd, 0).second || !file) return;
    files_.push_back(wd);
    while (files_.size() > kMostFiles) {
      int oldest = files_.front();
      files_.pop_front();
      if (last_.erase(oldest) != 0) inotify_rm_watch(fd_, oldest);
    }
  }

  // Reads the queue until it is empty. A failed read gives watching up for
  // this process: nothing it held can be vouched for any more.
  bool Drain() {
    alignas(inotify_event) char buf[4096];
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
      // the largest, the queue was empty when it answered.
      if (static_cast<size_t>(n) + kLargestEvent <= sizeof buf) return true;
    }
  }

  void Apply(const inotify_event& ev) {
    ++count_;
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      lost_ = count_;
      return;
    }
    auto it = last_.find(ev.wd);
    if (it == last_.end()) return;  // a watch ended already
    if ((ev.mask & IN_IGNORED) != 0) {
      // The watch ended with its inode (or was ended here): its tickets
      // end with it.
      last_.erase(it);
    } else {
      it->second = count_;
    }
  }

  void GiveUp() {
    lost_ = ++count_;
    broken_ = true;
    close(fd_);
    fd_ = -1;
    last_.clear();
    files_.clear();
  }

  std::mutex mu_;
  int fd_ = -1;
  bool enabled_ = true;
  bool broken_ = false;
  bool forked_ = false;
  bool forced_ = false;
  uint64_t instance_ = 0;  // counts the queues made; tickets name one
  uint64_t count_ = 0;     // events read
  uint64_t lost_ = 0;      // the number when events were last lost
  std::unordered_map<int, uint64_t> last_;  // each watch's last event
  std::deque<int> files_;                   // file watches, oldest first
};

Ticket Begin(const std::string& path) {
  try {
    return Watcher::Get().Begin(path);
  } catch (...) {
    // No memory for the records: the read goes on by the stat() rule.
    return Ticket{};
  }
}

bool Unchanged(const Ticket& ticket, bool fresh) {
  try {
    return Watcher::Get().Unchanged(ticket, fresh);
  } catch (...) {
    return false;
  }
}

void BeginView() {
  if (t_view_depth++ == 0) t_view_read = 0;
}

void EndView() {
  if (t_view_depth > 0) --t_view_depth;
}

void LockForFork() { Watcher::Get().LockForFork(); }
void UnlockAfterFork(bool child) { Watcher::Get().UnlockAfterFork(child); }

void ReleaseForUnload() {
  Watcher::g_watcher.Free();  // closes the queue
}

void SetEnabledForTesting(bool enabled) { Watcher::Get().SetEnabled(enabled); }

}  // namespace zaridere::platform::file_watch
