// SPDX-License-Identifier: MIT
// A reason for every failure: with ZARIDERE_DEBUG=1 in its environment, a
// process whose calls fail gets one line per failed call on standard
// error, naming the path, the reason and the system's name for it; without
// it, nothing more than the folder messages. Each case runs in a child
// process set up to fail in its own way, for real: conditions that fail
// for root too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/run_program.h"
#include "zaridere/zaridere.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zaridere::test {
namespace {

// 270 characters: more than a lock name may hold on either target.
const std::string kLongHost(270, 'h');

#if !defined(_WIN32)
// The folder message in UTF-8, and the level of the session folder that
// cannot be made.
const std::string kFolderMessage =
    "\xEC\xA3\xBC\xEC\x9D\x98 !!: \xEB\xB3\xB4\xEC\x95\x88\xEC\x84\xB8"
    "\xEC\x85\x98\xEC\x9D\x84 \xEA\xB4\x80\xEB\xA6\xAC\xED\x95\x98\xEA"
    "\xB8\xB0 \xEC\x9C\x84\xED\x95\x9C \xEB\x94\x94\xEB\xA0\x89\xED\x86"
    "\xA0\xEB\xA6\xAC \xEC\x83\x9D\xEC\x84\xB1\xEC\x97\x90 \xEC\x8B\xA4"
    "\xED\x8C\xA8\xED\x95\x98\xEC\x98\x80\xEC\x8A\xB5\xEB\x8B\x88\xEB"
    "\x8B\xA4 {root}/file/cache: Not a directory (ENOTDIR)\n";
#endif

// Create, put and get, then delete: the calls whose lines are checked.
void CreatePutGet(const char* host) {
  SmHandle h{};
  ov_sm_tcp_create(&h, host, "svc");
  std::strcpy(h.item_name, "item");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
  ov_sm_tcp_putdata(&h, &in);
  DataBuffer out{};
  ov_sm_tcp_getdata(&h, &out);
  ov_sm_MemFree(out.bytes);
  ov_sm_tcp_delete(&h);
}

// Calls refused without any system call failing: an unbound record, a
// null buffer, a missing item (which is no failure).
void RefusedArguments() {
  SmHandle unbound{};
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
  ov_sm_tcp_putdata(&unbound, &in);
  SmHandle h{};
  ov_sm_tcp_create(&h, "reasons", "svc");
  std::strcpy(h.item_name, "missing");
  ov_sm_tcp_getdata(&h, nullptr);
  DataBuffer out{};
  ov_sm_tcp_getdata(&h, &out);
  ov_sm_tcp_delete(&h);
}

#if !defined(_WIN32)
// The lowest descriptor number free now: with the limit there, every open
// fails with EMFILE.
rlim_t LowestFreeDescriptor() {
  int fd = dup(STDIN_FILENO);
  if (fd >= 0) close(fd);
  return fd >= 0 ? static_cast<rlim_t>(fd) : 0;
}

// Sets up the world of one case under `root` (XDG_* and the folders), runs
// its calls with standard error caught in a pipe, and writes what was
// caught to the real standard error once its limits are lifted again: a
// file size limit of 0 would stop that very write.
ZR_CHILD_ROLE(failing_calls) {
  const std::string& what = args.at(0);
  const std::string& root = args.at(1);
  const std::string run = root + "/run";
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  if (mkdir(run.c_str(), 0700) != 0) return 20;
  if (what == "symlinked_folder") {
    if (mkdir((run + "/vuvezored").c_str(), 0700) != 0 ||
        mkdir((root + "/elsewhere").c_str(), 0700) != 0 ||
        symlink((root + "/elsewhere").c_str(),
                (run + "/vuvezored/Temp").c_str()) != 0) {
      return 21;
    }
  } else if (what == "under_a_file") {
    unsetenv("XDG_RUNTIME_DIR");
    if (!WriteFile(root + "/file", "in the way")) return 21;
    setenv("XDG_CACHE_HOME", (root + "/file/cache").c_str(), 1);
  } else if (what == "no_descriptors" || what == "no_file_size") {
    // The folders and files a first binding makes are there already.
    CreatePutGet("first");
  }
  int caught[2];
  if (pipe(caught) != 0) return 22;
  const int saved = dup(STDERR_FILENO);
  if (saved < 0 || dup2(caught[1], STDERR_FILENO) < 0) return 23;
  close(caught[1]);
  struct rlimit files {};
  struct rlimit sizes {};
  getrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_FSIZE, &sizes);
  if (what == "long_host") {
    CreatePutGet(kLongHost.c_str());
  } else if (what == "refused_arguments") {
    RefusedArguments();
  } else if (what == "no_descriptors") {
    struct rlimit none = files;
    none.rlim_cur = LowestFreeDescriptor();
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 24;
    CreatePutGet("nofiles");
    setrlimit(RLIMIT_NOFILE, &files);
  } else if (what == "no_file_size") {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = sizes;
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) return 24;
    CreatePutGet("nosize");
    setrlimit(RLIMIT_FSIZE, &sizes);
  } else {
    CreatePutGet("reasons");
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  char buf[65536];
  ssize_t n = read(caught[0], buf, sizeof buf);
  close(caught[0]);
  if (n > 0) std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
  std::fflush(stderr);
  return 0;
}
#else
// Windows: only the cases that need no world of their own, which under
// Wine is the prefix every test shares.
ZR_CHILD_ROLE(failing_calls) {
  if (args.at(0) == "long_host") {
    CreatePutGet(kLongHost.c_str());
  } else {
    RefusedArguments();
  }
  return 0;
}
#endif

// Runs the case in a child, with or without ZARIDERE_DEBUG=1 in its
// environment, and answers what it wrote on standard error.
std::string FailingCallsErr(const std::string& what, const std::string& root,
                            bool debug) {
#if defined(_WIN32)
  SetEnvironmentVariableA("ZARIDERE_DEBUG", debug ? "1" : nullptr);
#else
  if (debug) {
    setenv("ZARIDERE_DEBUG", "1", 1);
  } else {
    unsetenv("ZARIDERE_DEBUG");
  }
#endif
  ProgramResult r = RunProgram(process::SelfPath(),
                               {"--zr-role", "failing_calls", what, root});
#if defined(_WIN32)
  SetEnvironmentVariableA("ZARIDERE_DEBUG", nullptr);
#else
  unsetenv("ZARIDERE_DEBUG");
#endif
  EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
  return r.err;
}

std::string Replaced(std::string text, const std::string& from,
                     const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(FailureReasons, EachFailedCallSaysWhyOnlyWhenAskedTo) {
  struct Case {
    std::string what;
    // {root} stands for the case's world, {long} for the long host.
    std::string with_debug;
    std::string without;  // the folder messages, shown in any case
  };
#if defined(_WIN32)
  const std::string too_long = "(ERROR_FILENAME_EXCED_RANGE)";
  const Case cases[] = {
    {"long_host", "", ""},
#else
  const Case cases[] = {
      {"symlinked_folder",
       "zaridere: the session folder cannot be used: "
       "{root}/run/vuvezored/Temp: refused: a symbolic link (ELOOP); no "
       "session connects until it is mended (zaridere doctor tells how)\n"
       "zaridere: ov_sm_tcp_create: {root}/run/vuvezored/Temp: refused: a "
       "symbolic link (ELOOP); bound, not connected\n"
       "zaridere: ov_sm_tcp_putdata: {root}/run/vuvezored/Temp: refused: a "
       "symbolic link (ELOOP)\n"
       "zaridere: ov_sm_tcp_getdata: {root}/run/vuvezored/Temp: refused: a "
       "symbolic link (ELOOP)\n",
       "zaridere: the session folder cannot be used: "
       "{root}/run/vuvezored/Temp: refused: a symbolic link (ELOOP); no "
       "session connects until it is mended (zaridere doctor tells how)\n"},
      {"under_a_file",
       kFolderMessage +
           "zaridere: ov_sm_tcp_create: {root}/file/cache: Not a directory "
           "(ENOTDIR); bound, not connected\n"
           "zaridere: ov_sm_tcp_putdata: {root}/file/cache: Not a directory "
           "(ENOTDIR)\n"
           "zaridere: ov_sm_tcp_getdata: {root}/file/cache: Not a directory "
           "(ENOTDIR)\n",
       kFolderMessage},
      {"long_host",
       "zaridere: ov_sm_tcp_create: {long}: refused: a lock name of more "
       "than 259 characters (ENAMETOOLONG); bound, not connected\n"
       "zaridere: ov_sm_tcp_putdata: {long}: refused: a lock name of more "
       "than 259 characters (ENAMETOOLONG)\n"
       "zaridere: ov_sm_tcp_getdata: {long}: refused: a lock name of more "
       "than 259 characters (ENAMETOOLONG)\n",
       ""},
      {"no_descriptors",
       "zaridere: ov_sm_tcp_create: {root}/run/vuvezored: Too many open "
       "files (EMFILE); bound, not connected\n"
       "zaridere: ov_sm_tcp_putdata: {root}/run/vuvezored: Too many open "
       "files (EMFILE)\n"
       "zaridere: ov_sm_tcp_getdata: {root}/run/vuvezored: Too many open "
       "files (EMFILE)\n",
       ""},
      {"no_file_size",
       "zaridere: ov_sm_tcp_create: {root}/run/vuvezored/locks/nosize: File "
       "too large (EFBIG); bound, not connected\n"
       "zaridere: ov_sm_tcp_putdata: {root}/run/vuvezored/locks/nosize: File "
       "too large (EFBIG)\n"
       "zaridere: ov_sm_tcp_getdata: {root}/run/vuvezored/locks/nosize: File "
       "too large (EFBIG)\n",
       ""},
#endif
    // No system call failed: the line names the status instead. The get
    // of a missing item did its work and says nothing.
    {"refused_arguments",
     "zaridere: ov_sm_tcp_putdata: the record is not bound "
     "(SM_BAD_ARGUMENT)\n"
     "zaridere: ov_sm_tcp_getdata: the buffer is a null pointer "
     "(SM_BAD_ARGUMENT)\n",
     ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = FreshDirectory(c.what);
    auto expected = [&](const std::string& text) {
      return Replaced(Replaced(text, "{root}", root), "{long}", kLongHost);
    };
    const std::string with_debug = FailingCallsErr(c.what, root, true);
#if defined(_WIN32)
    if (c.what == "long_host") {
      // The reason is the system's own text; its name is fixed.
      for (const char* call :
           {"ov_sm_tcp_create", "ov_sm_tcp_putdata", "ov_sm_tcp_getdata"}) {
        const std::string start =
            std::string("zaridere: ") + call + ": " + kLongHost + ": ";
        EXPECT_NE(with_debug.find(start), std::string::npos) << with_debug;
      }
      EXPECT_NE(with_debug.find(too_long + "; bound, not connected\n"),
                std::string::npos)
          << with_debug;
      EXPECT_EQ(std::count(with_debug.begin(), with_debug.end(), '\n'), 3)
          << with_debug;
      EXPECT_EQ(FailingCallsErr(c.what, FreshDirectory(c.what), false), "");
      continue;
    }
#endif
    EXPECT_EQ(with_debug, expected(c.with_debug));
    const std::string fresh = FreshDirectory(c.what);
    EXPECT_EQ(
        FailingCallsErr(c.what, fresh, false),
        Replaced(Replaced(c.without, "{root}", fresh), "{long}", kLongHost));
  }
}

}  // namespace
}  // namespace zaridere::test
