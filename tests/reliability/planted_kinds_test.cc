// SPDX-License-Identifier: MIT
// What stands where our files belong: a FIFO, a socket or a huge sparse
// file at a server file, a session file, a temporary file, the registry
// store, the log or a writer lock file makes no call wait past its bound,
// and a damaged server file, session file or registry store is reported by
// its path; a folder above the base that another user swaps for a link to
// a folder of theirs receives nothing of ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/session_files.h"
#include "support/world.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/system_user.h"
#endif

namespace zaridere::reliability {
namespace {

#if !defined(_WIN32)

using test::Bound;
using test::Child;
using test::MonotonicMs;

// No call may take longer than this on anything planted: the bound the
// issue of huge files set, and far below every lock wait.
constexpr int kCallBoundMs = 1000;

// The registry text that switches logging on, so that every report reads
// the store and appends to the log.
constexpr char kLoggingOn[] =
    "[SoftWare]\n[SoftWare\\Vuvezored]\n"
    "[SoftWare\\Vuvezored\\Error Report]\n\"LOG_FLAG\"=\"t\"\n";

// Puts a FIFO, a socket or a sparse file of `sparse_bytes` at `path`, in
// place of whatever was there.
bool Plant(const std::string& kind, const std::string& path,
           off_t sparse_bytes) {
  unlink(path.c_str());
  if (kind == "fifo") return mkfifo(path.c_str(), 0600) == 0;
  if (kind == "sparse") {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, sparse_bytes) == 0;
    close(fd);
    return ok;
  }
  // A socket's path must fit sun_path: bind it by its name in its folder.
  size_t slash = path.rfind('/');
  std::string folder = path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = here >= 0 && chdir(folder.c_str()) == 0 &&
            bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(s, 1) == 0;
  if (here >= 0) {
    if (fchdir(here) != 0) ok = false;
    close(here);
  }
  // The socket stays open (and listening) for the child's whole life.
  return ok;
}

// args: where, kind, config folder, state folder. Binds, plants, then times
// every call: a create that joins, a put, gets, a delete; a put answered
// SM_OK must read back. After the plant is gone, the host works again.
ZR_CHILD_ROLE(planted_kind) {
  const std::string& where = args.at(0);
  const std::string& kind = args.at(1);
  const std::string& config = args.at(2);
  const std::string& state = args.at(3);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  if (mkdir((config + "/vuvezored").c_str(), 0700) != 0) return 2;
  if (mkdir((state + "/vuvezored").c_str(), 0700) != 0) return 2;
  const std::string registry = config + "/vuvezored/registry";
  if (!test::WriteFile(registry, kLoggingOn)) return 2;

  const std::string host = test::UniqueName("kind");
  Bound a(host);
  if (a.h.status != SM_OK || a.Put("before", "b") != SM_OK) return 3;
  const std::string id = test::SessionId(host, "svc");
  const std::string dir = test::SessionDir();
  std::string target;
  off_t sparse = off_t{4} << 30;
  if (where == "server") {
    target = test::ServerFilePath(host);
  } else if (where == "session") {
    target = test::SessionFilePath(id);
    // Below the session files' own bound: only its holes tell it apart.
    sparse = off_t{5} << 29;
  } else if (where == "temp") {
    // The name a writer under the folder's lock file gives it.
    struct stat lock {};
    if (stat((dir + "/.zaridere.lock").c_str(), &lock) != 0) return 6;
    char ino[17];
    std::snprintf(ino, sizeof ino, "%016llx",
                  static_cast<unsigned long long>(lock.st_ino));
    target = dir + "/." + id + ".svc." + ino + ".zrtmp";
  } else if (where == "lock") {
    target = dir + "/.zaridere.lock";
  } else if (where == "registry") {
    target = registry;
  } else if (where == "log") {
    target = state + "/vuvezored/raver.log";
  } else {
    return 4;
  }
  if (!Plant(kind, target, sparse)) return 5;

  int worst = 0;
  std::string slowest;
  auto timed = [&](const char* what, auto call) {
    int64_t t0 = MonotonicMs();
    call();
    int ms = static_cast<int>(MonotonicMs() - t0);
    if (ms > worst) {
      worst = ms;
      slowest = what;
    }
  };
  int false_ok = 0;
  timed("create", [&] {
    Bound b(host);
    timed("put", [&] {
      if (b.Put("item", "value") == SM_OK && b.Get("item") != "value") {
        ++false_ok;
      }
    });
    timed("get", [&] { b.Get("before"); });
  });
  timed("put on the first binding", [&] {
    if (a.Put("again", "v2") == SM_OK && a.Get("again") != "v2") ++false_ok;
  });
  timed("get on the first binding", [&] { a.Get("before"); });
  std::fprintf(stderr, "%s as %s: slowest call %d ms (%s)\n", kind.c_str(),
               where.c_str(), worst, slowest.c_str());
  // A damaged server file, session file or registry store is reported by
  // its path, once, however many calls it failed. The registry store is read
  // only by a report: a create without a handle makes one.
  int damage_reports = 1;
  if (kind == "sparse" &&
      (where == "server" || where == "session" || where == "registry")) {
    if (where == "registry") {
      ov_sm_tcp_create(nullptr, host.c_str(), "svc");
      ov_sm_tcp_create(nullptr, host.c_str(), "svc");
    }
    const std::string log = test::ReadFile(state + "/vuvezored/raver.log");
    const std::string needle = (where != "registry" ? "Damaged file not read: "
                                                    : "Damaged registry store "
                                                      "not read: ") +
                               target + " (";
    damage_reports = 0;
    for (size_t at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + 1)) {
      ++damage_reports;
    }
    if (damage_reports != 1) std::fprintf(stderr, "log:\n%s\n", log.c_str());
  }

  unlink(target.c_str());
  if (where == "registry" && !test::WriteFile(registry, kLoggingOn)) return 6;
  // The host works again once the plant is gone: a fresh binding stores and
  // reads back (its first put may find its session cut off and say so).
  Bound c(host);
  bool works = false;
  for (int attempt = 0; attempt < 3 && !works; ++attempt) {
    works = c.Put("after", "a") == SM_OK && c.Get("after") == "a";
  }
  if (false_ok > 0) return 7;
  if (worst > kCallBoundMs * test::TimeoutMultiplier()) return 8;
  if (damage_reports != 1) return 10;
  return works ? 0 : 9;
}

TEST(PlantedKinds, NoCallWaitsOnAFifoASocketOrAHugeSparseFile) {
  const char* places[] = {"server", "session",  "temp",
                          "lock",   "registry", "log"};
  const char* kinds[] = {"fifo", "socket", "sparse"};
  for (const char* where : places) {
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(kind) + " as " + where);
      std::string config = test::FreshDirectory("config");
      std::string state = test::FreshDirectory("state");
      int64_t t0 = MonotonicMs();
      // A call that hangs is ended by the wait: 20 s is past every bound.
      int rc = Child::Start("planted_kind", {where, kind, config, state})
                   .Wait(20000);
      EXPECT_EQ(rc, 0) << "7: a false SM_OK, 8: a call over " << kCallBoundMs
                       << " ms, 9: the host stayed unusable, "
                       << "10: the damaged file was not reported once, "
                       << "-1: a call hung (" << MonotonicMs() - t0 << " ms)";
      // Nothing is left for the next case.
      unlink((test::SessionDir() + "/.zaridere.lock").c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// A folder above the base that another user can write.

bool IsRoot() { return geteuid() == 0; }

bool BecomeUser(uid_t uid) { return setgid(uid) == 0 && setuid(uid) == 0; }

// The victim: its base folder lies in the shared folder (XDG_CACHE_HOME);
// it binds, puts, gets and lets go over and over, so that new session files
// and lock files keep being made. args: shared, config, state, uid, ms.
ZR_CHILD_ROLE(swap_victim) {
  if (!BecomeUser(static_cast<uid_t>(std::stoul(args.at(3))))) return 20;
  unsetenv("XDG_RUNTIME_DIR");
  setenv("XDG_CACHE_HOME", args.at(0).c_str(), 1);
  setenv("XDG_CONFIG_HOME", args.at(1).c_str(), 1);
  setenv("XDG_STATE_HOME", args.at(2).c_str(), 1);
  setenv("HOME", args.at(1).c_str(), 1);
  // Binds refused while the name is a link each print the constructor's
  // message; only the summary is of interest.
  int err = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (err < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0) return 23;
  close(null);
  const int64_t end = MonotonicMs() + std::stoi(args.at(4));
  int ok = 0;
  int false_ok = 0;
  for (int round = 0; MonotonicMs() < end; ++round) {
    Bound b("swap-" + std::to_string(round % 4));
    std::string value = "v" + std::to_string(round);
    if (b.Put("item", value) == SM_OK) {
      ++ok;
      if (b.Get("item") != value) ++false_ok;
    }
  }
  dprintf(err, "victim: %d puts answered SM_OK, %d false\n", ok, false_ok);
  if (false_ok > 0) return 21;
  return ok > 0 ? 0 : 22;
}

// The attacker: swaps the victim's base folder with a link to a folder of
// its own, and back, as fast as it can. args: shared, own folder, uid, ms.
ZR_CHILD_ROLE(swap_attacker) {
  if (!BecomeUser(static_cast<uid_t>(std::stoul(args.at(2))))) return 30;
  const std::string base = args.at(0) + "/vuvezored-runtime";
  const std::string link = args.at(0) + "/elsewhere";
  const std::string own = args.at(1);
  // Ready for whatever the victim would make there.
  for (const char* sub : {"/Temp", "/locks"}) {
    if (mkdir((own + sub).c_str(), 0777) != 0) return 31;
    chmod((own + sub).c_str(), 0777);
  }
  if (symlink(own.c_str(), link.c_str()) != 0) return 32;
  const int64_t end = MonotonicMs() + std::stoi(args.at(3));
  struct stat st {};
  while (lstat(base.c_str(), &st) != 0 && MonotonicMs() < end) test::SleepMs(1);
  int swaps = 0;
  while (MonotonicMs() < end) {
    if (renameat2(AT_FDCWD, base.c_str(), AT_FDCWD, link.c_str(),
                  RENAME_EXCHANGE) != 0) {
      return 33;
    }
    usleep(200 + swaps % 7 * 150);
    if (renameat2(AT_FDCWD, base.c_str(), AT_FDCWD, link.c_str(),
                  RENAME_EXCHANGE) != 0) {
      return 34;
    }
    ++swaps;
    usleep(100);
  }
  std::fprintf(stderr, "attacker: %d swaps\n", swaps);
  return swaps > 0 ? 0 : 35;
}

// Every entry below `folder` that `uid` owns.
int EntriesOwnedBy(const std::string& folder, uid_t uid,
                   std::vector<std::string>* names) {
  int n = 0;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    std::string path = folder + "/" + e->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (st.st_uid == uid) {
      ++n;
      if (names->size() < 10) names->push_back(path);
    }
    if (S_ISDIR(st.st_mode)) n += EntriesOwnedBy(path, uid, names);
  }
  closedir(d);
  return n;
}

TEST(PlantedKinds, ASwappedParentFolderReceivesNothing) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to create two users";
  test::SystemUser victim_user("zaridere-victim");
  test::SystemUser attacker_user("zaridere-other");
  uid_t victim = victim_user.Make();
  uid_t attacker = attacker_user.Make();
  if (victim == 0 || attacker == 0) GTEST_SKIP() << "useradd failed";
  std::string world = test::WorldRoot();
  chmod(world.c_str(), 0711);
  std::string shared = test::FreshDirectory("shared");
  std::string own = test::FreshDirectory("attacker");
  std::string config = test::FreshDirectory("victim-config");
  std::string state = test::FreshDirectory("victim-state");
  // The whole way down to the shared folder must let both users pass.
  for (std::string at = shared; at.size() > world.size();
       at = at.substr(0, at.rfind('/'))) {
    chmod(at.c_str(), 0711);
  }
  chmod(shared.c_str(), 0777);  // writable by all, no sticky bit
  ASSERT_EQ(chown(own.c_str(), attacker, attacker), 0);
  chmod(own.c_str(), 0777);
  ASSERT_EQ(chown(config.c_str(), victim, victim), 0);
  ASSERT_EQ(chown(state.c_str(), victim, victim), 0);

  const std::string ms = "3000";
  Child v = Child::Start("swap_victim",
                         {shared, config, state, std::to_string(victim), ms});
  Child a = Child::Start("swap_attacker",
                         {shared, own, std::to_string(attacker), ms});
  EXPECT_EQ(a.Wait(), 0) << "the attack did not run";
  EXPECT_EQ(v.Wait(), 0) << "the victim's items were not kept";
  std::vector<std::string> names;
  int written = EntriesOwnedBy(own, victim, &names);
  std::string listed;
  for (const std::string& n : names) listed += "\n  " + n;
  EXPECT_EQ(written, 0) << "entries of the victim in the attacker's folder:"
                        << listed;
  chmod(world.c_str(), 0700);
  std::system(("rm -rf '" + shared + "' '" + own + "'").c_str());
}

#endif  // !_WIN32

}  // namespace
}  // namespace zaridere::reliability
