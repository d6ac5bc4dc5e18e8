// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "common/platform.h"
#include "platform/posix/file_watch.h"
#include "platform/posix/folders.h"
#include "tools/os.h"

namespace zaridere::tool {

namespace {

// Answers the tool's questions to a POSIX system: who holds a lock on one byte, what a folder
// looks like, which limits are in force, and what a child process has written. The process and
// limit checks read /proc as text through ReadWholeFile and ListDirectory, and an entry that
// cannot be read is passed over. For the doctor, DoctorFolders names the folders, LookAtFolder
// gives the facts of one path, and CheckLimits appends to the caller's findings. The flag below is
// set only after CatchInterrupts has installed the handler; PeerProcess::ReadLine looks at it
// after each wait.
volatile sig_atomic_t g_interrupted = 0;

// Only sets the flag, because little else may be done inside a signal handler; the waiting loops
// act on it later.
void OnInterrupt(int) { g_interrupted = 1; }

// One line of /proc/locks or of a "lock:" line in /proc/PID/fdinfo/FD:
//   "1: OFDLCK ADVISORY  READ  -1 fe:00:5319436 1798105080 1798105080"
// True when it is an open-file-description lock of the file (device and
// inode) that covers the byte; *pid is its process as the kernel shows it
// (-1 where it does not say).
bool OfdLockCovers(const std::string& line, const struct stat& file,
                   long long byte, long long* pid) {
  // Fields are split at runs of blanks, so the double spaces do no harm. The sample line gives
  // kind OFDLCK, access READ, process -1, device "fe:00:5319436" and a range that starts and ends
  // at 1798105080.
  std::istringstream in(line);
  std::string number, kind, mode, access, device, start, end;
  if (!(in >> number >> kind)) return false;
  if (kind == "->") return false;  // a waiter, not a holder
  // *pid is written here, before the file and the range are compared, so it means something only
  // when the answer is true.
  if (kind != "OFDLCK" ||
      !(in >> mode >> access >> *pid >> device >> start >> end)) {
    return false;
  }
  unsigned major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
  // Major and minor are hexadecimal, the inode decimal: "fe:00:5319436" is major 254, minor 0,
  // inode 5319436. All three must match, since an inode number is unique only within its device.
  if (std::sscanf(device.c_str(), "%x:%x:%llu", &major_number, &minor_number,
                  &inode) != 3 ||
      inode != static_cast<unsigned long long>(file.st_ino) ||
      major_number != major(file.st_dev) ||
      minor_number != minor(file.st_dev)) {
    return false;
  }
  long long first = std::atoll(start.c_str());
  // Both ends belong to the range, so a lock on one byte shows the same number twice. "EOF" has to
  // be tested as text: atoll would make 0 of it, and a lock that runs to the end of the file would
  // seem to cover nothing.
  return first <= byte && (end == "EOF" || std::atoll(end.c_str()) >= byte);
}

// Picks the process folders out of /proc, which also holds names such as "self" and "sys". An
// empty name is no number.
bool IsNumber(const char* name) {
  if (*name == 0) return false;
  for (const char* c = name; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The names of a folder's entries, or none when it cannot be read.
std::vector<std::string> Entries(const std::string& folder) {
  // A process may end between the listing of /proc and the look into its folder; the empty list
  // lets the callers' loops simply go on to the next one.
  std::vector<std::string> names;
  if (!ListDirectory(folder, &names)) names.clear();
  return names;
}

// The processes whose open files hold the lock on the byte: the kernel
// names them in /proc/locks where it can; where it shows -1 there (as it
// does for these locks), every open file of every process we may look at
// is compared with the lock file, and the locks its fdinfo lists are read.
std::vector<long long> LockHolderProcesses(const struct stat& file,
                                           long long byte) {
  // A set, because one process can turn up several times, through several descriptors of the lock
  // file; the answer has each id once, in rising order.
  std::set<long long> found;
  std::string text;
  if (ReadWholeFile("/proc/locks", &text)) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      long long pid = -1;
      if (OfdLockCovers(line, file, byte, &pid) && pid > 0) found.insert(pid);
    }
  }
  // A name from /proc/locks spares the walk below, which looks at every descriptor it can reach.
  if (!found.empty()) return {found.begin(), found.end()};
  for (const std::string& pid : Entries("/proc")) {
    if (!IsNumber(pid.c_str())) continue;
    std::string fds = "/proc/" + pid + "/fd";
    for (const std::string& fd : Entries(fds)) {
      struct stat st {};
      // stat() follows the entry to the open file itself, so the comparison is by device and
      // inode, not by name. It also keeps fdinfo from being read for descriptors of other files,
      // and it fails harmlessly for one closed in the meantime.
      if (stat((fds + "/" + fd).c_str(), &st) != 0 ||
          st.st_ino != file.st_ino || st.st_dev != file.st_dev) {
        continue;
      }
      std::string info;
      if (!ReadWholeFile("/proc/" + pid + "/fdinfo/" + fd, &info)) continue;
      std::istringstream lines(info);
      for (std::string line; std::getline(lines, line);) {
        long long shown = -1;
        // After the five characters of "lock:" the text has the form of a /proc/locks line. The
        // process shown in it is dropped, since it may be -1; the folder's name gives the id
        // instead. Processes that share the open file after a fork are each found this way.
        if (line.rfind("lock:", 0) == 0 &&
            OfdLockCovers(line.substr(5), file, byte, &shown)) {
          found.insert(std::atoll(pid.c_str()));
        }
      }
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace

std::vector<long long> SessionHolderProcesses(
    const std::string& session_directory, long long session_id) {
  // The id serves as the byte's offset in the lock file, so zero and negative ids are answered
  // with an empty list before any file is looked at.
  if (session_directory.empty() || session_id <= 0) return {};
  std::string path = session_directory + "/" + kHoldersLockFile;
  struct stat file {};
  // lstat, so that a symbolic link in the lock file's place is not followed. The file is not
  // opened here; its device and inode are all the search needs.
  if (lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return {};
  return LockHolderProcesses(file, session_id);
}

// ENOTDIR counts as missing too: in "a/b" with "a" a plain file, nothing can lie at "b". A link
// that leads nowhere is not missing, since lstat sees the link itself, and neither is a path that
// fails for want of permission.
bool PathMissing(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string RefusedFolder(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return "";
  // The link test relies on lstat: stat would show a link to a folder as that folder. The
  // permission bits are not judged here.
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != geteuid()) return "another user's";
  return "";
}

std::vector<DoctorFolder> DoctorFolders(std::vector<Finding>* findings) {
  std::vector<DoctorFolder> folders;
  // A refusal and an error are separate: a refused runtime folder adds a note, and the base folder
  // may still be found elsewhere. Only an error leaves out the base folder and those that hang on
  // it; the registry and log folders are looked up either way.
  const platform::folders::BaseChoice choice = platform::folders::ChooseBase();
  if (choice.runtime_refusal != nullptr) {
    findings->push_back(
        {Finding::Kind::kNote,
         (choice.runtime_dir.empty()
              ? std::string("XDG_RUNTIME_DIR")
              : "XDG_RUNTIME_DIR " + choice.runtime_dir) +
             " is not used (" + choice.runtime_refusal +
             "): the base folder lies in your cache folder instead"});
  }
  if (choice.error != platform::kErrorSuccess) {
    findings->push_back(
        {Finding::Kind::kProblem,
         choice.error == platform::kErrorFilenameTooLong
             ? "the base folder's path " + choice.base +
                   " leaves no room for the files in it; mend: point "
                   "XDG_CACHE_HOME or XDG_RUNTIME_DIR at a shorter path"
             : std::string("there is no base folder: no usable "
                           "XDG_RUNTIME_DIR, no XDG_CACHE_HOME and no home "
                           "folder; mend: set HOME")});
  } else {
    const std::string& base = choice.base;
    // For a base of "/run/user/1000/x" this gives "/run/user/1000". For "/x" it gives an empty
    // text, which is listed as "/" below.
    const std::string above = base.substr(0, base.rfind('/'));
    folders.push_back(
        {choice.runtime_refusal == nullptr ? "runtime folder" : "cache folder",
         above.empty() ? "/" : above, false});
    folders.push_back({"base folder", base, true});
    folders.push_back({"session folder", base + "/Temp", true});
    folders.push_back({"lock files' folder", base + "/locks", true});
  }
  const std::string registry = platform::RegistryLocation();
  // The folder is what stands before the last slash: "/a/b/registry" gives "/a/b". A location
  // without a slash names no folder and adds no entry.
  if (registry.find('/') != std::string::npos) {
    folders.push_back(
        {"registry folder", registry.substr(0, registry.rfind('/')), true});
  }
  const std::string state = platform::folders::StateFolder();
  if (state.empty()) {
    findings->push_back({Finding::Kind::kNote,
                         "no home folder: the log goes into the base folder"});
  } else {
    folders.push_back({"log folder", state, true});
  }
  return folders;
}

FolderFacts LookAtFolder(const std::string& path) {
  FolderFacts facts;
  struct stat st {};
  // For a missing path the defaults are returned, among them ours and writable as true, so a
  // caller must look at exists first.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return facts;
  facts.exists = true;
  facts.is_link = S_ISLNK(st.st_mode);
  if (facts.is_link) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // readlink does not end its text with a zero byte, so the length it returns is what bounds the
    // copy.
    if (n > 0) facts.link_target.assign(target, static_cast<size_t>(n));
    struct stat to {};
    // For a link, is_folder tells of the place it leads to. A link that leads nowhere has exists
    // true and is_folder false.
    facts.is_folder = stat(path.c_str(), &to) == 0 && S_ISDIR(to.st_mode);
  } else {
    facts.is_folder = S_ISDIR(st.st_mode);
  }
  // Owner and mode come from lstat and so belong to a link itself, while the access and space
  // checks below follow it.
  facts.owner = static_cast<long long>(st.st_uid);
  facts.ours = st.st_uid == geteuid();
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 040700 becomes
  // 0700.
  facts.mode = static_cast<unsigned>(st.st_mode & 07777);
  // Making an entry in a folder takes both the write and the search permission.
  facts.writable = access(path.c_str(), W_OK | X_OK) == 0;
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) == 0) {
    facts.space_known = true;
    // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000
    // blocks of 4096 give 4096000 bytes. Both are widened first, so that the product does not
    // overflow a narrower type.
    facts.free_bytes = static_cast<unsigned long long>(fs.f_bavail) *
                       static_cast<unsigned long long>(fs.f_frsize);
    // Some file systems count no inodes at all (f_files 0).
    facts.out_of_inodes = fs.f_files != 0 && fs.f_favail == 0;
  }
  return facts;
}

namespace {

// A bound handle keeps one descriptor for its host's lock, and a call
// opens a few more for the moment; below this many a process that binds a
// few dozen handles runs out.
constexpr rlim_t kFewestDescriptors = 256;

// A number from a file of /proc/sys; -1 when it cannot be read.
long long ProcNumber(const char* path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return -1;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  // "8192\n" gives 8192, as strtoll stops at the line feed. Where no digit was read, end has not
  // moved, and the answer is -1 and not a false limit of 0.
  return end == text.c_str() ? -1 : n;
}

// The inotify queues the user's processes hold, as far as /proc shows
// them.
long long InotifyQueuesInUse() {
  long long count = 0;
  for (const std::string& pid : Entries("/proc")) {
    if (!IsNumber(pid.c_str())) continue;
    std::string fds = "/proc/" + pid + "/fd";
    struct stat st {};
    // The limit is counted per user, so processes of other users are left out.
    if (stat(("/proc/" + pid).c_str(), &st) != 0 || st.st_uid != geteuid()) {
      continue;
    }
    for (const std::string& fd : Entries(fds)) {
      char target[64];
      // 64 bytes are enough: the text sought has 18 characters, and a longer target cut off at 64
      // cannot equal it.
      ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
      if (n > 0 &&
          std::string(target, static_cast<size_t>(n)) == "anon_inode:inotify") {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace

void CheckLimits(std::vector<Finding>* findings) {
  namespace file_watch = platform::file_watch;
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const std::string soft = files.rlim_cur == RLIM_INFINITY
                                 ? std::string("unlimited")
                                 : std::to_string(files.rlim_cur);
    // Only the soft limit is compared, as it is the one the kernel enforces: 255 is a problem, 256
    // is not. RLIM_INFINITY is the largest value of its type and so passes.
    if (files.rlim_cur < kFewestDescriptors) {
      findings->push_back(
          {Finding::Kind::kProblem,
           "the descriptor limit (ulimit -n) is " + soft +
               ": every bound handle keeps a descriptor open and every call "
               "opens a few more; mend: ulimit -n 1024 (LimitNOFILE=1024 for "
               "a service)"});
    } else {
      findings->push_back(
          {Finding::Kind::kOk, "descriptor limit (ulimit -n) " + soft});
    }
  }
  const long long instances =
      ProcNumber("/proc/sys/fs/inotify/max_user_instances");
  const long long watches = ProcNumber("/proc/sys/fs/inotify/max_user_watches");
  const std::string by_stat =
      "reads of unchanged session files then cost a stat() each instead of "
      "a read of the watch's queue";
  // Without the queue limit nothing more is checked, the watches included.
  if (instances < 0) {
    findings->push_back(
        {Finding::Kind::kNote,
         "the inotify limits cannot be read; where there are none, " +
             by_stat});
    return;
  }
  // A limit that is too low is reported without counting the queues, which takes a walk through
  // /proc.
  if (instances < file_watch::kFewestInstances) {
    findings->push_back(
        {Finding::Kind::kNote,
         "fs.inotify.max_user_instances is " + std::to_string(instances) +
             ", below the " + std::to_string(file_watch::kFewestInstances) +
             " the library needs before it takes a queue per process: " +
             by_stat +
             "; mend (as root): sysctl fs.inotify.max_user_instances=" +
             std::to_string(file_watch::kFewestInstances)});
  } else {
    const long long in_use = InotifyQueuesInUse();
    if (in_use >= instances) {
      findings->push_back(
          {Finding::Kind::kNote,
           "your processes hold all " + std::to_string(instances) +
               " inotify queues you may have: the library's new processes "
               "take none, and " +
               by_stat +
               "; mend: end some of them, or (as root) raise "
               "fs.inotify.max_user_instances"});
    } else {
      findings->push_back({Finding::Kind::kOk,
                           "inotify queues: " + std::to_string(in_use) +
                               " of " + std::to_string(instances) + " in use"});
    }
  }
  // Each process watches up to kMostFiles files and the folders they lie
  // in.
  const long long wanted = static_cast<long long>(file_watch::kMostFiles) + 8;
  // A watch limit that could not be read is -1 and adds no finding, either here or in the branch
  // below.
  if (watches >= 0 && watches < wanted) {
    findings->push_back(
        {Finding::Kind::kNote,
         "fs.inotify.max_user_watches is " + std::to_string(watches) +
             ", fewer than the " + std::to_string(wanted) +
             " one process of the library may use: the files it cannot "
             "watch are read by stat(); mend (as root): sysctl "
             "fs.inotify.max_user_watches=8192"});
  } else if (watches >= 0) {
    findings->push_back({Finding::Kind::kOk, "inotify watches per user: " +
                                                 std::to_string(watches)});
  }
}

// POSIX streams make no difference between text and binary mode.
void UseBinaryStdio() {}

// Once this has run, these signals no longer end the process, so every long wait has to ask
// Interrupted() itself.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the read in progress must fail with EINTR, so that the
  // loop around it sees the flag.
  action.sa_flags = 0;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

// The flag is not cleared again: after the first signal this stays true, and later waits in
// ReadLine give up too.
bool Interrupted() { return g_interrupted != 0; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

// Reads until read() returns 0 and does not ask for the size first, because files in /proc report
// a size of 0. *bytes is replaced only on success; after a failure it still holds what the caller
// had in it.
bool ReadWholeFile(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char chunk[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (ok) *bytes = std::move(data);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  // The mode 0600 applies only to a file made here; an existing one keeps its own. The old content
  // is gone as soon as the open succeeds, even if the write then fails.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = process::WriteAll(fd, bytes.data(), bytes.size());
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(fd) != 0) ok = false;
  return ok;
}

bool ListDirectory(const std::string& folder, std::vector<std::string>* names) {
  // opendir gives no way to ask for close-on-exec, so the folder is opened
  // by hand and handed over.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // The descriptor passes to the directory stream only on success; from then on closedir closes
    // it.
    close(fd);
    return false;
  }
  names->clear();
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  // readdir promises no order. The sort is by text, so "10" comes before "9".
  std::sort(names->begin(), names->end());
  return true;
}

bool PeerProcess::WriteLine(const std::string& text) {
  if (child_.input() < 0) return false;
  std::string line = text + "\n";
  return process::WriteAll(child_.input(), line.data(), line.size());
}

// Hands out lines from pending_ and reads more only when no whole line is left there. A chunk
// "a\nb\nc" answers two calls with "a" and "b", and "c" waits for its line feed or the end of the
// output.
bool PeerProcess::ReadLine(std::string* line, int timeout_ms) {
  long long deadline = process::MonotonicMs() + timeout_ms;
  for (;;) {
    if (TakeLine(line)) return true;
    if (child_.output() < 0) return false;
    // The deadline is fixed once, on entry, so output that trickles in without a line feed does
    // not prolong the wait.
    long long left = deadline - process::MonotonicMs();
    if (left <= 0) return false;
    pollfd p{static_cast<int>(child_.output()), POLLIN, 0};
    // Waits in slices of at most a second, 2500 ms as 1000, 1000 and 500. A signal that comes just
    // before poll() starts does not break it off, but is then noticed when the slice ends.
    int ready = poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
    if (Interrupted() || (ready < 0 && errno != EINTR)) return false;
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = read(static_cast<int>(child_.output()), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The end of the output also wakes poll(), and read() then returns 0. An error is treated like
    // the end.
    if (n <= 0) return TakeLastLine(line);
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace zaridere::tool
