// SPDX-License-Identifier: MIT
// Binding handles to sessions across real processes, through the public
// calls of the built library only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/outside_lock.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zaridere::test {
namespace {

std::string LinkCount(const std::string& host, const std::string& service) {
  return SessionValue(host, service, "linkcount");
}

// Binds (host, service), signals "bound-<tag>", waits for "release", then
// deletes the binding, or leaves it to the library's unload when the
// fourth argument is "keep".
ZR_CHILD_ROLE(hold) {
  const std::string& host = args.at(0);
  const std::string& service = args.at(1);
  const std::string& dir = args.at(2);
  const std::string& tag = args.at(3);
  bool keep = args.size() > 4 && args[4] == "keep";
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), service.c_str());
  if (h.status != SM_OK || h.session == 0) return 10;
  DataBuffer probe{1, reinterpret_cast<unsigned char*>(const_cast<char*>("p"))};
  std::strcpy(h.item_name, "probe");
  ov_sm_tcp_putdata(&h, &probe);
  Signal(dir, "bound-" + tag, std::to_string(h.status));
  if (!AwaitSignal(dir, "release", 60000)) return 11;
  if (!keep) ov_sm_tcp_delete(&h);
  return 0;
}

// Binds two services of one host and exits without deleting either.
ZR_CHILD_ROLE(exit_bound) {
  SmHandle a{};
  SmHandle b{};
  ov_sm_tcp_create(&a, args.at(0).c_str(), args.at(1).c_str());
  ov_sm_tcp_create(&b, args.at(0).c_str(), args.at(2).c_str());
  return (a.session != 0 && b.session != 0) ? 0 : 10;
}

TEST(Binding, TwoProcessesShareOneSessionUntilTheLastLetsGo) {
  std::string host = UniqueName("share");
  std::string dir = FreshDirectory("share");
  SmHandle mine{};
  ov_sm_tcp_create(&mine, host.c_str(), "Svc");
  ASSERT_EQ(mine.status, SM_OK);
  ASSERT_NE(mine.session, 0u);
  EXPECT_EQ(LinkCount(host, "svc"), "1");

  Child other = Child::Start("hold", {host, "SVC", dir, "a"});
  ASSERT_TRUE(AwaitSignal(dir, "bound-a"));
  EXPECT_EQ(ReadFile(dir + Sep() + "bound-a"), "0");
  EXPECT_EQ(LinkCount(host, "svc"), "2")
      << ReadFile(ServerFilePath(host)) << "\n"
      << ReadFile(SessionFilePath(SessionId(host, "svc")));
  std::string id = SessionId(host, "svc");
  ASSERT_NE(id, "");
  ASSERT_NE(id, "0");

  Signal(dir, "release");
  ASSERT_EQ(other.Wait(), 0);
  EXPECT_EQ(LinkCount(host, "svc"), "1");
  EXPECT_EQ(SessionId(host, "svc"), id);

  ov_sm_tcp_delete(&mine);
  SmHandle zero{};
  EXPECT_EQ(std::memcmp(&mine, &zero, sizeof mine), 0);
  EXPECT_TRUE(HostFilesGone(host));
  EXPECT_FALSE(FileExists(SessionFilePath(id)));

  // The next connect starts a new session with a fresh id.
  ov_sm_tcp_create(&mine, host.c_str(), "svc");
  EXPECT_EQ(LinkCount(host, "svc"), "1");
  EXPECT_NE(SessionId(host, "svc"), "0");
  ov_sm_tcp_delete(&mine);
}

TEST(Binding, UnloadGivesBackTheLinksOfRecordsStillBound) {
  std::string host = UniqueName("unload");
  SmHandle mine{};
  ov_sm_tcp_create(&mine, host.c_str(), "one");
  Child child = Child::Start("exit_bound", {host, "one", "two"});
  ASSERT_EQ(child.Wait(), 0);
  // The child's link on "one" is gone, the session stays for ours; "two"
  // had only the child's link and is deleted.
  EXPECT_EQ(LinkCount(host, "one"), "1");
  EXPECT_EQ(SessionId(host, "two"), "0");
  ov_sm_tcp_delete(&mine);
}

TEST(Binding, CreateRebindAndDeleteFollowTheRecordRules) {
  std::string host = UniqueName("Rebind");
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));

  SmHandle a{};
  SmHandle b{};
  ov_sm_tcp_create(&a, host.c_str(), "s1");
  ov_sm_tcp_create(&b, host.c_str(), "s1");
  EXPECT_EQ(LinkCount(lower, "s1"), "2");
  EXPECT_NE(a.session, b.session);

  // Same names in other letter case: only the status is set.
  std::strcpy(a.item_name, "kept");
  a.status = 77;
  uint32_t token = a.session;
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ov_sm_tcp_create(&a, upper.c_str(), "S1");
  EXPECT_EQ(a.status, SM_OK);
  EXPECT_EQ(a.session, token);
  EXPECT_STREQ(a.item_name, "kept");
  EXPECT_EQ(LinkCount(lower, "s1"), "2");

  // Another service: the old link goes before the new one comes.
  ov_sm_tcp_create(&a, host.c_str(), "s2");
  EXPECT_EQ(a.status, SM_OK);
  EXPECT_EQ(a.item_name[0], '\0');
  EXPECT_EQ(LinkCount(lower, "s1"), "1");
  EXPECT_EQ(LinkCount(lower, "s2"), "1");

  // The last link of s1 goes with a rebind too: its session is deleted.
  std::string s1_id = SessionId(lower, "s1");
  ov_sm_tcp_create(&b, host.c_str(), "s3");
  EXPECT_EQ(SessionId(lower, "s1"), "0");
  // The number may already name s3's new session (ids come from the clock),
  // but s1 is gone from it.
  EXPECT_EQ(ParseIni(ReadFile(SessionFilePath(s1_id))).count("s1"), 0u);

  // A copy of a record whose binding was deleted names nothing: item calls
  // answer a bad argument, delete leaves it alone, create binds anew.
  SmHandle stale = a;
  ov_sm_tcp_delete(&a);
  DataBuffer in{3, reinterpret_cast<unsigned char*>(const_cast<char*>("abc"))};
  ov_sm_tcp_putdata(&stale, &in);
  EXPECT_EQ(stale.status, SM_BAD_ARGUMENT);
  stale.status = 55;
  ov_sm_tcp_delete(&stale);
  EXPECT_EQ(stale.status, 55u);
  EXPECT_NE(stale.session, 0u);
  ov_sm_tcp_create(&stale, host.c_str(), "s2");
  EXPECT_EQ(LinkCount(lower, "s2"), "1");
  ov_sm_tcp_delete(&stale);
  EXPECT_EQ(SessionId(lower, "s2"), "0");

  // Unbound records are left as they are (null records: Api tests); a
  // second delete of one record has no effect.
  SmHandle unbound{};
  unbound.status = 9;
  ov_sm_tcp_delete(&unbound);
  EXPECT_EQ(unbound.status, 9u);
  ov_sm_tcp_delete(&b);
  ov_sm_tcp_delete(&b);
  EXPECT_TRUE(HostFilesGone(lower));
}

TEST(Binding, NullAndEmptyNamesMeanLocalhostAndDefault) {
  SmHandle a{};
  ov_sm_tcp_create(&a, nullptr, nullptr);
  ASSERT_NE(a.session, 0u);
  EXPECT_EQ(a.status, SM_OK);
  SmHandle zero{};
  EXPECT_EQ(std::memcmp(a.item_name, zero.item_name, sizeof a.item_name), 0);
  // Other programs may use localhost at the same time: look at our effect
  // on the count, not at its value.
  int before = std::atoi(LinkCount("localhost", "default").c_str());
  EXPECT_GE(before, 1);
  SmHandle b{};
  ov_sm_tcp_create(&b, "", "");
  uint32_t token = a.session;
  ov_sm_tcp_create(&a, "localhost", "default");
  EXPECT_EQ(a.session, token);
  ov_sm_tcp_create(&b, nullptr, nullptr);
  EXPECT_GE(std::atoi(LinkCount("localhost", "default").c_str()), 2);
  ov_sm_tcp_delete(&a);
  ov_sm_tcp_delete(&b);
}

TEST(Binding, ConcurrentConnectsFromManyProcessesEndInOneSession) {
  const int kChildren = 8;
  for (int round = 0; round < 3; ++round) {
    std::string host = UniqueName("race");
    std::string dir = FreshDirectory("race");
    std::vector<Child> children;
    for (int i = 0; i < kChildren; ++i) {
      children.push_back(
          Child::Start("hold", {host, "svc", dir, std::to_string(i)}));
    }
    for (int i = 0; i < kChildren; ++i) {
      ASSERT_TRUE(AwaitSignal(dir, "bound-" + std::to_string(i)));
    }
    EXPECT_EQ(LinkCount(host, "svc"), std::to_string(kChildren));
    std::string id = SessionId(host, "svc");
    Signal(dir, "release");
    for (auto& c : children) EXPECT_EQ(c.Wait(), 0);
    EXPECT_TRUE(HostFilesGone(host));
    EXPECT_FALSE(FileExists(SessionFilePath(id)));
  }
}

// Binds, stores, reads back and lets go of one service of a host, again
// and again (args: host, service, rounds); exits 0 when every call did its
// work and every get delivered what this process had just put.
ZR_CHILD_ROLE(churn) {
  const int rounds = std::atoi(args.at(2).c_str());
  for (int i = 0; i < rounds; ++i) {
    Bound b(args.at(0), args.at(1).c_str());
    if (b.h.status != SM_OK) return 10;
    const std::string value = args.at(1) + std::to_string(i);
    if (b.Put("item", value) != SM_OK) return 11;
    if (b.Get("item") != value) return 12;
  }
  return 0;
}

// Every last delete of the host removes its files while the other
// processes bind it: none of them loses a session or an item to that, and
// once all are gone so are the files.
TEST(Binding, ALastDeleteBesideConcurrentBindsTakesNothingFromThem) {
  const std::string host = UniqueName("churn");
  std::vector<Child> children;
  for (const char* service : {"a", "b", "c"}) {
    children.push_back(Child::Start("churn", {host, service, "60"}));
  }
  for (Child& c : children) EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(HostFilesGone(host));
}

TEST(Binding, SessionsOfOneSecondNeverShareAFile) {
  // Many hosts and services created at once get their ids in the same
  // second; each must still name a file of its own.
  std::vector<SmHandle> handles(12);
  std::vector<std::string> hosts;
  for (size_t i = 0; i < handles.size(); ++i) {
    hosts.push_back(UniqueName("second"));
    ov_sm_tcp_create(&handles[i], hosts[i].c_str(), i % 2 ? "a" : "b");
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < handles.size(); ++i) {
    ids.push_back(SessionId(hosts[i], i % 2 ? "a" : "b"));
    EXPECT_EQ(LinkCount(hosts[i], i % 2 ? "a" : "b"), "1");
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  for (auto& h : handles) ov_sm_tcp_delete(&h);
}

TEST(Binding, NamesCannotReachOutsideTheSessionDirectory) {
  // Each of these would make a path, a line or a key of its own if used
  // as it stands; bound and released, it leaves nothing behind anywhere.
  const char* const hosts[] = {"../escape", "a/b",   "a\\b",  "con",
                               "x\r\n[y]",  " pad ", "c:evil"};
  for (const char* host : hosts) {
    SmHandle h{};
    ov_sm_tcp_create(&h, host, "svc]\r\nlinkcount=50\r\n[z");
    EXPECT_EQ(h.status, SM_OK) << host;
    ov_sm_tcp_delete(&h);
  }
  EXPECT_FALSE(FileExists(SessionDir() + Sep() + ".." + Sep() + "escape.svr"));
  EXPECT_FALSE(FileExists(SessionDir() + Sep() + "a"));
#if !defined(_WIN32)
  // (On Windows every path ending in a device name exists.)
  EXPECT_FALSE(FileExists(SessionDir() + Sep() + "con.svr"));
#endif
  // A hostile service name cannot change the link count.
  std::string host = UniqueName("inject");
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "s\r\nlinkcount=50");
  std::string server = ReadFile(ServerFilePath(host));
  EXPECT_EQ(server.find("linkcount=50"), std::string::npos) << server;
  ov_sm_tcp_delete(&h);
}

#if !defined(_WIN32)
TEST(Binding, AForkedChildOwnsNoneOfItsParentsLinks) {
  std::string host = UniqueName("fork");
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "svc");
  ASSERT_EQ(LinkCount(host, "svc"), "1");
  pid_t pid = fork();
  if (pid == 0) {
    // Deleting the inherited record, then exiting through the library's
    // unload, must leave the parent's link alone.
    SmHandle copy = h;
    ov_sm_tcp_delete(&copy);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(LinkCount(host, "svc"), "1");
  ov_sm_tcp_delete(&h);
  EXPECT_TRUE(HostFilesGone(host));
}

TEST(Binding, AForkedChildGivesBackTheLinksItMadeItself) {
  std::string host = UniqueName("forkown");
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "svc");
  ASSERT_EQ(LinkCount(host, "svc"), "1");
  std::vector<pid_t> children;
  for (int i = 0; i < 12; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // Its own binding, and a put through the inherited record, which
      // connects anew in the child: two links of its own, given back by
      // the unload at exit.
      SmHandle own{};
      ov_sm_tcp_create(&own, host.c_str(), "svc");
      SmHandle copy = h;
      std::strcpy(copy.item_name, "x");
      DataBuffer in{1,
                    reinterpret_cast<unsigned char*>(const_cast<char*>("c"))};
      ov_sm_tcp_putdata(&copy, &in);
      std::exit(own.status == SM_OK && copy.status == SM_OK ? 0 : 3);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(LinkCount(host, "svc"), "1");
  ov_sm_tcp_delete(&h);
  EXPECT_TRUE(HostFilesGone(host));
}

// Binds with every file write failing (RLIMIT_FSIZE of 0, SIGXFSZ
// ignored), then lifts the fault. "never": deletes without ever having
// connected; "late": connects once the fault is gone, and then deletes
// under the fault again, leaving the decrement to the unload.
ZR_CHILD_ROLE(full_disk) {
  const std::string& host = args.at(0);
  const std::string& mode = args.at(1);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit full {
    0, RLIM_INFINITY
  };
  struct rlimit open {
    RLIM_INFINITY, RLIM_INFINITY
  };
  if (setrlimit(RLIMIT_FSIZE, &full) != 0) return 20;
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "svc");
  std::strcpy(h.item_name, "late");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("l"))};
  ov_sm_tcp_putdata(&h, &in);
  if (h.status != SM_NOT_CONNECTED) return 21;
  setrlimit(RLIMIT_FSIZE, &open);
  if (mode == "never") {
    ov_sm_tcp_delete(&h);
    return 0;
  }
  ov_sm_tcp_putdata(&h, &in);
  if (h.status != SM_OK) return 22;
  if (LinkCount(host, "svc") != "2") return 23;
  setrlimit(RLIMIT_FSIZE, &full);
  ov_sm_tcp_delete(&h);
  if (LinkCount(host, "svc") != "2") return 24;
  setrlimit(RLIMIT_FSIZE, &open);
  return 0;  // the unload makes the kept decrement
}

TEST(Binding, AFailedLinkCountWriteIsNeverCountedNorTakenBack) {
  for (const char* mode : {"never", "late"}) {
    std::string host = UniqueName("full");
    SmHandle mine{};
    ov_sm_tcp_create(&mine, host.c_str(), "svc");
    std::strcpy(mine.item_name, "keep");
    DataBuffer in{4,
                  reinterpret_cast<unsigned char*>(const_cast<char*>("kept"))};
    ov_sm_tcp_putdata(&mine, &in);
    ASSERT_EQ(mine.status, SM_OK);
    Child child = Child::Start("full_disk", {host, mode});
    EXPECT_EQ(child.Wait(), 0) << mode;
    EXPECT_EQ(LinkCount(host, "svc"), "1") << mode;
    DataBuffer out{};
    ov_sm_tcp_getdata(&mine, &out);
    EXPECT_EQ(mine.status, SM_OK) << mode;
    EXPECT_EQ(out.length, 4) << mode;
    ov_sm_MemFree(out.bytes);
    ov_sm_tcp_delete(&mine);
    EXPECT_TRUE(HostFilesGone(host)) << mode;
  }
}

TEST(Binding, AFirstOpenerRemovesTheSessionsOfAStaleServerFile) {
  std::string host = UniqueName("stale");
  std::string dir = FreshDirectory("stale");
  Child a = Child::Start("hold", {host, "one", dir, "a"});
  Child b = Child::Start("hold", {host, "two", dir, "b"});
  ASSERT_TRUE(AwaitSignal(dir, "bound-a"));
  ASSERT_TRUE(AwaitSignal(dir, "bound-b"));
  std::string one = SessionFilePath(SessionId(host, "one"));
  std::string two = SessionFilePath(SessionId(host, "two"));
  ASSERT_TRUE(FileExists(one));
  ASSERT_TRUE(FileExists(two));
  // Killed: no link is given back, and nobody holds the host lock after.
  a.Kill();
  b.Kill();
  // Session files that no server file names: one of this host (cut off
  // from its server file) goes too; another host's, and one that names no
  // host, are not this host's to remove.
  std::string text = ReadFile(one);
  std::string orphan = SessionFilePath(
      std::to_string(std::stoll(SessionId(host, "one")) + 1000000));
  ASSERT_TRUE(WriteFile(orphan, text));
  size_t at = text.find("server=");
  ASSERT_NE(at, std::string::npos) << text;
  std::string foreign_text = text;
  foreign_text.insert(at + 7, "other");
  std::string foreign = orphan + ".x.svc";
  ASSERT_TRUE(WriteFile(foreign, foreign_text));
  std::string unnamed_text = text;
  unnamed_text.erase(at, text.find('\n', at) + 1 - at);
  std::string unnamed = orphan + ".y.svc";
  ASSERT_TRUE(WriteFile(unnamed, unnamed_text));
  // Planted by hand, the orphan is in no index of the host's sessions: as
  // with sessions an older library made, the host has no index, and the
  // first opener reads the whole folder for them.
  std::string server = ServerFilePath(host);
  std::string index = server.substr(0, server.size() - 4) + ".svi";
  ASSERT_TRUE(FileExists(index));
  ASSERT_EQ(std::remove(index.c_str()), 0);
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "one");
  EXPECT_FALSE(FileExists(orphan));
  EXPECT_TRUE(FileExists(foreign));
  EXPECT_TRUE(FileExists(unnamed));
  std::remove(foreign.c_str());
  std::remove(unnamed.c_str());
  // The new session may take a number of the same second, so a file of
  // that name may stand again, but none of the old items does.
  EXPECT_EQ(ReadFile(one).find("probe"), std::string::npos);
  EXPECT_EQ(ReadFile(two).find("probe"), std::string::npos);
  EXPECT_EQ(LinkCount(host, "one"), "1");
  ov_sm_tcp_delete(&h);
}

// A session cut off from its server file (rewritten by another program
// without its entry) while its holder was killed is found through the
// host's index, without reading any other host's files.
TEST(Binding, AFirstOpenerFindsTheHostsCutOffSessionsThroughItsIndex) {
  std::string host = UniqueName("cutoff");
  std::string dir = FreshDirectory("cutoff");
  Child a = Child::Start("hold", {host, "one", dir, "a"});
  Child c = Child::Start("hold", {host, "three", dir, "c"});
  ASSERT_TRUE(AwaitSignal(dir, "bound-a"));
  ASSERT_TRUE(AwaitSignal(dir, "bound-c"));
  std::string three = SessionFilePath(SessionId(host, "three"));
  ASSERT_TRUE(FileExists(three));
  a.Kill();
  c.Kill();
  std::string server = ServerFilePath(host);
  std::string text = ReadFile(server);
  size_t at = text.find("three=");
  ASSERT_NE(at, std::string::npos);
  text.erase(at, text.find('\n', at) + 1 - at);
  ASSERT_TRUE(WriteFile(server, text));
  // Another host's session with no holder is not this host's to remove.
  std::string other = UniqueName("cutoff-other");
  Child d = Child::Start("hold", {other, "svc", dir, "d"});
  ASSERT_TRUE(AwaitSignal(dir, "bound-d"));
  std::string others = SessionFilePath(SessionId(other, "svc"));
  d.Kill();
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "one");
  // The new session may take the number of the same second again, but
  // none of the old items stands.
  EXPECT_EQ(ReadFile(three).find("probe"), std::string::npos);
  EXPECT_NE(ReadFile(others).find("probe"), std::string::npos);
  EXPECT_EQ(LinkCount(host, "one"), "1");
  ov_sm_tcp_delete(&h);
  // Its own first opener resets it.
  ov_sm_tcp_create(&h, other.c_str(), "svc");
  EXPECT_EQ(ReadFile(others).find("probe"), std::string::npos);
  ov_sm_tcp_delete(&h);
}

TEST(Binding, ADamagedLinkCountSaturatesInsteadOfOverflowing) {
  std::string host = UniqueName("sat");
  SmHandle a{};
  ov_sm_tcp_create(&a, host.c_str(), "svc");
  std::string file = SessionFilePath(SessionId(host, "svc"));
  std::string text = ReadFile(file);
  size_t at = text.find("linkcount=1");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 11, "linkcount=2147483647");
  ASSERT_TRUE(WriteFile(file, text));
  SmHandle b{};
  ov_sm_tcp_create(&b, host.c_str(), "svc");
  EXPECT_EQ(LinkCount(host, "svc"), "2147483647");
  ov_sm_tcp_delete(&b);
  EXPECT_EQ(LinkCount(host, "svc"), "2147483646");
  ov_sm_tcp_delete(&a);
}

// Replaces the server file's entry of `svc` by a copy of its session under
// another id and tag, as a session made while this one was cut off would
// stand. Answers the new id.
std::string PlantForeignSession(const std::string& host) {
  std::string id = SessionId(host, "svc");
  std::string text = ReadFile(SessionFilePath(id));
  size_t at = text.find("tag=");
  if (at == std::string::npos) return "";
  size_t end = text.find_first_of("\r\n", at);
  text.replace(at, end - at, "tag=foreign");
  std::string other = std::to_string(std::stoll(id) + 1000000);
  if (!WriteFile(SessionFilePath(other), text)) return "";
  std::string server = ReadFile(ServerFilePath(host));
  at = server.find("svc=" + id);
  if (at == std::string::npos) return "";
  server.replace(at, 4 + id.size(), "svc=" + other);
  if (!WriteFile(ServerFilePath(host), server)) return "";
  return other;
}

// A session file deleted from outside and made again under its old name is
// not the session its holders counted themselves into: neither the empty
// file a new session claims before it is tagged, nor one that a late write
// of an item made. Its holders are told so, and the session that takes its
// place never gets the deleted one's number.
TEST(Binding, ASessionFileDeletedAndMadeAgainIsNotTakenForTheSession) {
  struct Case {
    const char* what;
    const char* made_again;  // the new file's text
  };
  const Case cases[] = {
      {"claimed by a new session, not yet tagged", ""},
      {"made again by a late item write", "[svc]\r\nlate=QUJD\r\n"},
  };
  for (const Case& c : cases) {
    std::string host = UniqueName("remade");
    SmHandle a{};
    ov_sm_tcp_create(&a, host.c_str(), "svc");
    std::strcpy(a.item_name, "mine");
    DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("a"))};
    ov_sm_tcp_putdata(&a, &in);
    ASSERT_EQ(a.status, SM_OK) << c.what;
    std::string id = SessionId(host, "svc");
    std::string file = SessionFilePath(id);
    ASSERT_EQ(std::remove(file.c_str()), 0) << c.what;
    ASSERT_TRUE(WriteFile(file, c.made_again)) << c.what;
    DataBuffer out{};
    ov_sm_tcp_getdata(&a, &out);
    EXPECT_EQ(a.status, SM_NOT_CONNECTED) << c.what;
    EXPECT_EQ(out.bytes, nullptr) << c.what;
    // The next call connects to a session of a new number.
    ov_sm_tcp_getdata(&a, &out);
    EXPECT_EQ(a.status, SM_NO_DATA) << c.what;
    EXPECT_NE(SessionId(host, "svc"), id) << c.what;
    EXPECT_EQ(LinkCount(host, "svc"), "1") << c.what;
    ov_sm_tcp_delete(&a);
    std::remove(file.c_str());
  }
  // Deleted with its server entry left in place: the successor takes a new
  // number, though the old one is free again within the same second.
  std::string host = UniqueName("renumbered");
  SmHandle a{};
  ov_sm_tcp_create(&a, host.c_str(), "svc");
  std::string id = SessionId(host, "svc");
  ASSERT_EQ(std::remove(SessionFilePath(id).c_str()), 0);
  SmHandle b{};
  ov_sm_tcp_create(&b, host.c_str(), "svc");
  EXPECT_NE(SessionId(host, "svc"), id);
  std::strcpy(a.item_name, "x");
  DataBuffer out{};
  ov_sm_tcp_getdata(&a, &out);
  EXPECT_EQ(a.status, SM_NOT_CONNECTED);
  ov_sm_tcp_delete(&a);
  ov_sm_tcp_delete(&b);
  EXPECT_TRUE(HostFilesGone(host));
}

// A session number freed by a delete may be taken at once by another
// service's new session while the server file still names it for the
// first service (its reset failed, or was undone by a restored copy). A
// binding of the first service must not join that file: when it let go,
// it would delete the other service's session.
TEST(Binding, AServerEntryNamingAnotherServicesSessionIsNotJoined) {
  std::string host = UniqueName("crossed");
  SmHandle a{};
  ov_sm_tcp_create(&a, host.c_str(), "one");
  std::strcpy(a.item_name, "mine");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("a"))};
  ov_sm_tcp_putdata(&a, &in);
  ASSERT_EQ(a.status, SM_OK);
  std::string one = SessionId(host, "one");
  std::string server = ReadFile(ServerFilePath(host));
  ASSERT_TRUE(WriteFile(ServerFilePath(host), server + "two=" + one + "\r\n"));
  SmHandle b{};
  ov_sm_tcp_create(&b, host.c_str(), "two");
  EXPECT_NE(SessionId(host, "two"), one);
  EXPECT_EQ(LinkCount(host, "two"), "1");
  ov_sm_tcp_delete(&b);
  // The first service's session and item are untouched.
  EXPECT_TRUE(FileExists(SessionFilePath(one)));
  EXPECT_EQ(LinkCount(host, "one"), "1");
  DataBuffer out{};
  ov_sm_tcp_getdata(&a, &out);
  EXPECT_EQ(a.status, SM_OK);
  EXPECT_EQ(out.length, 1);
  ov_sm_MemFree(out.bytes);
  ov_sm_tcp_delete(&a);
  EXPECT_TRUE(HostFilesGone(host));
}

TEST(Binding, AHolderWhoseSessionWasReplacedFindsOutAndTouchesOnlyItsOwn) {
  // A transfer notices, gives up its link in its own session only, and
  // answers "not connected"; the next call joins the session now named.
  {
    std::string host = UniqueName("replaced");
    // Another service of the host keeps the host lock in use, as the
    // holders of a real replacement session would.
    SmHandle keeper{};
    ov_sm_tcp_create(&keeper, host.c_str(), "other");
    SmHandle a{};
    ov_sm_tcp_create(&a, host.c_str(), "svc");
    std::strcpy(a.item_name, "mine");
    DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("a"))};
    ov_sm_tcp_putdata(&a, &in);
    std::string old_id = SessionId(host, "svc");
    std::string other = PlantForeignSession(host);
    ASSERT_NE(other, "");
    std::string planted = ReadFile(SessionFilePath(other));
    DataBuffer out{};
    ov_sm_tcp_getdata(&a, &out);
    EXPECT_EQ(a.status, SM_NOT_CONNECTED);
    EXPECT_FALSE(FileExists(SessionFilePath(old_id)));
    EXPECT_EQ(ReadFile(SessionFilePath(other)), planted);
    ov_sm_tcp_getdata(&a, &out);
    EXPECT_EQ(a.status, SM_OK);
    ov_sm_MemFree(out.bytes);
    EXPECT_EQ(LinkCount(host, "svc"), "2");
    ov_sm_tcp_delete(&a);
    EXPECT_EQ(LinkCount(host, "svc"), "1");
    EXPECT_EQ(SessionId(host, "svc"), other);
    ov_sm_tcp_delete(&keeper);
  }
  // A delete with no transfer in between gives back its own link and
  // leaves the session now named alone.
  {
    std::string host = UniqueName("replaced");
    SmHandle a{};
    ov_sm_tcp_create(&a, host.c_str(), "svc");
    std::string old_id = SessionId(host, "svc");
    std::string other = PlantForeignSession(host);
    ASSERT_NE(other, "");
    std::string planted = ReadFile(SessionFilePath(other));
    ov_sm_tcp_delete(&a);
    EXPECT_FALSE(FileExists(SessionFilePath(old_id)));
    EXPECT_EQ(SessionId(host, "svc"), other);
    EXPECT_EQ(ReadFile(SessionFilePath(other)), planted);
  }
}

// Binds, puts one item, signals "bound", and exits through the unload.
ZR_CHILD_ROLE(bind_put_exit) {
  SmHandle h{};
  ov_sm_tcp_create(&h, args.at(0).c_str(), "svc");
  std::strcpy(h.item_name, "theirs");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("t"))};
  ov_sm_tcp_putdata(&h, &in);
  return h.status == SM_OK ? 0 : 10;
}

TEST(Binding, RemovedLockFilesSplitNoSessionSilently) {
  std::string host = UniqueName("nolocks");
  SmHandle a{};
  ov_sm_tcp_create(&a, host.c_str(), "svc");
  std::strcpy(a.item_name, "mine");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("a"))};
  ov_sm_tcp_putdata(&a, &in);
  ASSERT_EQ(a.status, SM_OK);
  std::string base = SessionDir().substr(0, SessionDir().rfind('/'));
  ASSERT_EQ(std::system(("rm -rf '" + base + "/locks'").c_str()), 0);
  // A newcomer sees no lock and counts as the host's first opener, but the
  // holders' record beside the session shows that it has a live holder: it
  // joins that session instead of removing it.
  std::string id = SessionId(host, "svc");
  Child child = Child::Start("bind_put_exit", {host});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(SessionId(host, "svc"), id);
  DataBuffer out{};
  ov_sm_tcp_getdata(&a, &out);
  EXPECT_EQ(a.status, SM_OK);
  EXPECT_EQ(out.length, 1);
  ov_sm_MemFree(out.bytes);
  std::strcpy(a.item_name, "theirs");
  ov_sm_tcp_getdata(&a, &out);
  EXPECT_EQ(a.status, SM_OK);
  ov_sm_MemFree(out.bytes);
  ov_sm_tcp_putdata(&a, &in);
  EXPECT_EQ(a.status, SM_OK);
  EXPECT_EQ(LinkCount(host, "svc"), "1");
  ov_sm_tcp_delete(&a);
  EXPECT_TRUE(HostFilesGone(host));
}

// Holds the host's lock from outside the library (a count byte of its lock
// file, as a stopped holder would) until told to let go.
ZR_CHILD_ROLE(squat_host_lock) {
  const std::string& path = args.at(0);
  const std::string& dir = args.at(1);
  const int fd = test::HoldCountFromOutside(path);
  if (fd < 0) return -fd;
  Signal(dir, "held");
  if (!AwaitSignal(dir, "release", 60000)) return 22;
  return 0;
}

TEST(Binding, ADeleteWhoseLockWaitRunsOutIsMadeLater) {
  std::string host = UniqueName("stopped");
  std::string dir = FreshDirectory("stopped");
  SmHandle a{};
  SmHandle b{};
  ov_sm_tcp_create(&a, host.c_str(), "svc");
  ov_sm_tcp_create(&b, host.c_str(), "svc");
  ASSERT_EQ(LinkCount(host, "svc"), "2");
  std::string base = SessionDir().substr(0, SessionDir().rfind('/'));
  Child squatter =
      Child::Start("squat_host_lock", {base + "/locks/" + host, dir});
  ASSERT_TRUE(AwaitSignal(dir, "held"));
  long long t0 = MonotonicMs();
  ov_sm_tcp_delete(&b);
  // Bounded: the delete gave up after its wait, and kept the decrement.
  EXPECT_LT(MonotonicMs() - t0, 20000LL * TimeoutMultiplier());
  EXPECT_EQ(b.session, 0u);
  EXPECT_EQ(LinkCount(host, "svc"), "2");
  Signal(dir, "release");
  ASSERT_EQ(squatter.Wait(), 0);
  // The next call of the process makes it.
  std::strcpy(a.item_name, "x");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
  ov_sm_tcp_putdata(&a, &in);
  EXPECT_EQ(a.status, SM_OK);
  EXPECT_EQ(LinkCount(host, "svc"), "1");
  ov_sm_tcp_delete(&a);
  EXPECT_TRUE(HostFilesGone(host));
}
#endif

}  // namespace
}  // namespace zaridere::test
