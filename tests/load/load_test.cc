// SPDX-License-Identifier: MIT
// The library loaded at run time, as plugin hosts and scripting languages
// load it, and let go every way a process lets go of it: an unload with
// records still bound, an exit with records bound (with a decrement kept
// for later, a worker thread's binding, another thread inside a call), a
// forked child that loads it, and an end that runs no unload at all.
//
// This program does not link the library: each child role loads it by
// path (dlopen, LoadLibrary) and reaches the five calls through the
// addresses it resolves. The parent reads the session files as text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/session_files.h"
#include "util/process.h"
#include "zaridere/zaridere.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zaridere::test {
namespace {

// The five calls of one loaded copy of the library.
class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { Unload(); }

  bool Load() {
#ifdef _WIN32
    module_ = LoadLibraryA("Zaridere.dll");
#else
    module_ = dlopen(ZARIDERE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    if (module_ == nullptr) return false;
    create = reinterpret_cast<decltype(create)>(Find("ov_sm_tcp_create"));
    del = reinterpret_cast<decltype(del)>(Find("ov_sm_tcp_delete"));
    put = reinterpret_cast<decltype(put)>(Find("ov_sm_tcp_putdata"));
    get = reinterpret_cast<decltype(get)>(Find("ov_sm_tcp_getdata"));
    mem_free = reinterpret_cast<decltype(mem_free)>(Find("ov_sm_MemFree"));
    return create != nullptr && del != nullptr && put != nullptr &&
           get != nullptr && mem_free != nullptr;
  }

  // Answers whether the system let it go.
  bool Unload() {
    if (module_ == nullptr) return true;
#ifdef _WIN32
    bool ok = FreeLibrary(static_cast<HMODULE>(module_)) != 0;
#else
    bool ok = dlclose(module_) == 0;
#endif
    module_ = nullptr;
    return ok;
  }

  // Binds `h` and puts `value` under `item`: the answer of the put.
  uint32_t BindAndPut(SmHandle* h, const std::string& host, const char* service,
                      const char* item, const std::string& value) {
    *h = SmHandle{};
    create(h, host.c_str(), service);
    std::strcpy(h->item_name, item);
    DataBuffer in{
        static_cast<int32_t>(value.size()),
        reinterpret_cast<unsigned char*>(const_cast<char*>(value.data()))};
    put(h, &in);
    return h->status;
  }

  // The item's bytes, or "<status>" when none were delivered.
  std::string Get(SmHandle* h, const char* item) {
    std::strcpy(h->item_name, item);
    DataBuffer out{};
    get(h, &out);
    if (h->status != SM_OK) return "<" + std::to_string(h->status) + ">";
    std::string bytes(reinterpret_cast<const char*>(out.bytes),
                      static_cast<size_t>(out.length));
    mem_free(out.bytes);
    return bytes;
  }

  void(ZARIDERE_CALL* create)(SmHandle*, const char*, const char*) = nullptr;
  void(ZARIDERE_CALL* del)(SmHandle*) = nullptr;
  void(ZARIDERE_CALL* put)(SmHandle*, DataBuffer*) = nullptr;
  void(ZARIDERE_CALL* get)(SmHandle*, DataBuffer*) = nullptr;
  void(ZARIDERE_CALL* mem_free)(void*) = nullptr;

 private:
  void* Find(const char* name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(module_), name));
#else
    return dlsym(module_, name);
#endif
  }

  void* module_ = nullptr;
};

// Whether the session of (host, service) is gone: its server entry reads
// "0" (or the server file went), and no session file of it is left.
bool SessionGone(const std::string& host, const std::string& service,
                 const std::string& id = "") {
  std::string now = SessionId(host, service);
  if (now != "0" && !now.empty()) return false;
  return id.empty() || !FileExists(SessionFilePath(id));
}

// Starts this program in `role`. A read of freed memory at unload does not
// always crash a process: where valgrind is at hand (and no sanitizer
// watches the build already), the child runs under it, and any invalid
// access fails it with exit code 97.
class LoadChild {
 public:
  // `watched`: under valgrind where it is at hand. A thread that spins in
  // calls starves valgrind's one-at-a-time scheduler, so such a role runs
  // without it.
  static LoadChild Start(const std::string& role,
                         const std::vector<std::string>& args,
                         bool watched = true) {
    std::vector<std::string> all = {"--zr-role", role};
    all.insert(all.end(), args.begin(), args.end());
    LoadChild c;
#ifdef ZARIDERE_VALGRIND
    c.slow_ = watched;
    if (watched) {
      all.insert(all.begin(), {"--error-exitcode=97", "--leak-check=no",
                               "--quiet", process::SelfPath()});
      c.process_.Start(ZARIDERE_VALGRIND, all);
      return c;
    }
#else
    static_cast<void>(watched);
#endif
    c.process_.Start(process::SelfPath(), all);
    return c;
  }
  int Wait(int timeout_ms = 60000) {
    if (slow_) timeout_ms *= 10;
    return process_.Wait(timeout_ms * TimeoutMultiplier());
  }

 private:
  process::Process process_;
  bool slow_ = false;
};

#ifndef _WIN32
// The lines of /proc/self/maps that name the library, and the number of
// open descriptors.
int MappedCopies() {
  char real[4096];
  if (realpath(ZARIDERE_LIBRARY_PATH, real) == nullptr) return -1;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return -1;
  int n = 0;
  char line[8192];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strstr(line, real) != nullptr) ++n;
  }
  std::fclose(f);
  return n;
}

int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}
#endif

// ---------------------------------------------------------------------------
// An unload with records still bound gives their links back; the library
// goes from the process, and a later load starts afresh. Repeated, it
// leaves no descriptor or mapping behind.
ZR_CHILD_ROLE(unload_bound) {
  const std::string& host = args.at(0);
#ifndef _WIN32
  int descriptors = -1;
#endif
  for (int round = 0; round < 12; ++round) {
    Library lib;
    if (!lib.Load()) return 10;
    SmHandle a, b, c;
    if (lib.BindAndPut(&a, host, "svc", "item", "abc") != SM_OK) return 11;
    if (lib.BindAndPut(&b, host, "svc", "item", "abc") != SM_OK) return 12;
    if (lib.BindAndPut(&c, host, "other", "item", "xyz") != SM_OK) return 13;
    if (SessionValue(host, "svc", "linkcount") != "2") return 14;
    const std::string svc_id = SessionId(host, "svc");
    const std::string other_id = SessionId(host, "other");
    if (round == 1) {
      // A record deleted before the unload counts once, not twice.
      lib.del(&b);
      if (SessionValue(host, "svc", "linkcount") != "1") return 15;
    }
    if (!lib.Unload()) return 16;
    if (!SessionGone(host, "svc", svc_id) ||
        !SessionGone(host, "other", other_id)) {
      return 17;
    }
#ifdef _WIN32
    if (GetModuleHandleA("Zaridere.dll") != nullptr) return 18;
#else
    if (MappedCopies() != 0) return 18;
    // The first round's descriptors are the process's own ones; every
    // later round ends with as many.
    if (round == 0) descriptors = OpenDescriptors();
    if (OpenDescriptors() != descriptors) return 19;
#endif
  }
  return 0;
}

TEST(Load, AnUnloadGivesBackBoundLinksAndLetsTheLibraryGo) {
  std::string host = UniqueName("unload");
  LoadChild child = LoadChild::Start("unload_bound", {host});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(SessionGone(host, "svc"));
  EXPECT_TRUE(SessionGone(host, "other"));
}

// ---------------------------------------------------------------------------
// Exit with records bound, the library loaded at run time.
ZR_CHILD_ROLE(exit_bound) {
  const std::string& host = args.at(0);
  const std::string& how = args.at(1);
  // Never unloaded (an unload from an exit handler would pull the code from
  // under a thread still inside a call): the exit lets it go.
  static Library* const loaded = new Library;
  Library& lib = *loaded;
  if (!lib.Load()) return 10;
  static SmHandle a, b;
  if (lib.BindAndPut(&a, host, "svc", "item", "abc") != SM_OK) return 11;
  if (how == "return") return 0;
  if (how == "exit") std::exit(0);
#ifndef _WIN32
  if (how == "kept_release") {
    // A delete whose decrement cannot be written is kept; the exit makes it.
    signal(SIGXFSZ, SIG_IGN);
    if (lib.BindAndPut(&b, host, "svc", "item", "abc") != SM_OK) return 12;
    struct rlimit full {
      0, RLIM_INFINITY
    };
    struct rlimit open {
      RLIM_INFINITY, RLIM_INFINITY
    };
    if (setrlimit(RLIMIT_FSIZE, &full) != 0) return 13;
    lib.del(&b);
    setrlimit(RLIMIT_FSIZE, &open);
    if (SessionValue(host, "svc", "linkcount") != "2") return 14;
    return 0;
  }
#endif
  if (how == "worker") {
    // A thread binds, and ends with its record bound.
    std::thread t([&] { lib.BindAndPut(&b, host, "svc", "w", "w"); });
    t.join();
    if (b.status != SM_OK) return 15;
    if (SessionValue(host, "svc", "linkcount") != "2") return 16;
    return 0;
  }
  if (how == "in_call") {
    // Another thread is inside calls on its own record when main returns;
    // it runs on until the process ends.
    static std::atomic<int> calls{0};
    std::thread([&lib, host] {
      SmHandle own;
      lib.BindAndPut(&own, host, "busy", "item", "x");
      for (;;) {
        DataBuffer in{1,
                      reinterpret_cast<unsigned char*>(const_cast<char*>("y"))};
        lib.put(&own, &in);
        lib.Get(&own, "item");
        calls.fetch_add(1);
      }
    }).detach();
    while (calls.load() < 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  return 99;
}

TEST(Load, AnExitWithRecordsBoundGivesTheirLinksBack) {
  std::vector<std::string> ways = {"return", "exit", "worker", "in_call"};
#ifndef _WIN32
  ways.push_back("kept_release");
#endif
  for (const std::string& how : ways) {
    std::string host = UniqueName("exit");
    LoadChild child =
        LoadChild::Start("exit_bound", {host, how}, how != "in_call");
    long long t0 = MonotonicMs();
    EXPECT_EQ(child.Wait(), 0) << how;
    EXPECT_TRUE(SessionGone(host, "svc")) << how;
    if (how == "in_call") {
      // Only the exit's own wait is bounded here; the busy thread's link
      // is given back or left counted, never taken twice.
      EXPECT_LT(MonotonicMs() - t0, 20000LL * TimeoutMultiplier()) << how;
      std::string count = SessionValue(host, "busy", "linkcount");
      EXPECT_TRUE(SessionGone(host, "busy") || count == "1")
          << how << ": busy count " << count;
      // A link left counted is the host's next first opener's to clear, and
      // once it let go nothing of the host is left.
      EXPECT_EQ(LoadChild::Start("first_opener", {host}).Wait(), 0);
      EXPECT_TRUE(SessionGone(host, "busy"));
      EXPECT_TRUE(HostFilesGone(host));
    }
  }
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// fork(): a child that loads the library itself, and a child of a process
// that has it loaded with a record bound.
ZR_CHILD_ROLE(fork_load) {
  const std::string& host = args.at(0);
  // A child of a process that has not loaded the library loads it itself.
  pid_t pid = fork();
  if (pid < 0) return 18;
  if (pid == 0) {
    Library fresh;
    if (!fresh.Load()) _exit(30);
    SmHandle own;
    if (fresh.BindAndPut(&own, host, "fresh", "item", "f") != SM_OK) _exit(31);
    std::exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 19;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  if (!SessionGone(host, "fresh")) return 22;

  Library lib;
  if (!lib.Load()) return 10;
  SmHandle mine;
  if (lib.BindAndPut(&mine, host, "parent", "item", "p") != SM_OK) return 11;
  pid = fork();
  if (pid < 0) return 12;
  if (pid == 0) {
    // The child binds its own session and ends as a process ends.
    SmHandle own;
    if (lib.BindAndPut(&own, host, "child", "item", "c") != SM_OK) _exit(20);
    Library second;  // a second load of the same library is the same copy
    if (!second.Load()) _exit(21);
    std::exit(0);
  }
  if (waitpid(pid, &status, 0) != pid) return 13;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 14;
  }
  if (!SessionGone(host, "child")) return 15;
  // The parent's link is untouched by its child's exit.
  if (SessionValue(host, "parent", "linkcount") != "1") return 16;
  if (lib.Get(&mine, "item") != "p") return 17;
  return 0;
}

TEST(Load, ForkedChildrenGiveBackOnlyTheirOwnLinks) {
  std::string host = UniqueName("fork");
  LoadChild child = LoadChild::Start("fork_load", {host});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(SessionGone(host, "parent"));
}
#endif

// ---------------------------------------------------------------------------
// An end that runs no unload (_exit, os._exit, a kill, TerminateProcess)
// leaves its link counted; the process's hold on the session goes with it,
// so the host's next first opener finds no holder and starts afresh.
ZR_CHILD_ROLE(end_without_unload) {
  const std::string& host = args.at(0);
  Library lib;
  if (!lib.Load()) return 10;
  SmHandle a;
  if (lib.BindAndPut(&a, host, "svc", "item", "abc") != SM_OK) return 11;
  std::fflush(nullptr);
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 0);
#endif
  _exit(0);
}

ZR_CHILD_ROLE(first_opener) {
  const std::string& host = args.at(0);
  Library lib;
  if (!lib.Load()) return 10;
  SmHandle a{};
  lib.create(&a, host.c_str(), "svc");
  // A new session: the dead one's item is not there, and the count is ours.
  if (lib.Get(&a, "item") != "<2507>") return 11;
  if (SessionValue(host, "svc", "linkcount") != "1") return 12;
  lib.del(&a);
  return SessionGone(host, "svc") ? 0 : 13;
}

TEST(Load, AnEndWithoutUnloadLeavesItsLinkToTheNextFirstOpener) {
  std::string host = UniqueName("noexit");
  LoadChild ended = LoadChild::Start("end_without_unload", {host});
  ASSERT_EQ(ended.Wait(), 0);
  EXPECT_EQ(SessionValue(host, "svc", "linkcount"), "1");
  LoadChild next = LoadChild::Start("first_opener", {host});
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_TRUE(SessionGone(host, "svc"));
}

}  // namespace
}  // namespace zaridere::test
