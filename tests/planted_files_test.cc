// SPDX-License-Identifier: MIT
// Session files that a person or another program wrote: the same planted
// bytes give the same items, statuses and rewritten files on both targets,
// through the public calls only; sessions in the plain layout (without the
// %session section) are counted, let go and reset like any other, but only
// on evidence that no holder lives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "zaridere/zaridere.h"

namespace zaridere::test {
namespace {

// The bytes of a literal, NULs included.
#define B(literal) std::string(literal, sizeof(literal) - 1)

// The stored texts of the items "abc" and "xyz".
constexpr char kAbc[] = "Q1MwTAMAAABhYmM=";
constexpr char kXyz[] = "Q1MwTAMAAAB4eXo=";

std::string Utf16Le(const std::string& ascii_or_latin1) {
  std::string out = "\xFF\xFE";
  for (char c : ascii_or_latin1) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

struct Planted {
  const char* name;
  std::string bytes;      // the session file as planted
  std::string item;       // what a get of "item" delivers
  std::string rewritten;  // the file after a put of "other"
};

std::vector<Planted> Cases() {
  std::string tail = std::string("other_length=16\r\nother=") + kXyz + "\r\n";
  std::string tidy =
      std::string("[svc]\r\nlinkcount=1\r\nitem_length=16\r\nitem=") + kAbc +
      "\r\n";
  return {
      {"every line in the services' form",
       std::string("[  svc  ]\r\nlinkcount = 1\r\n  item_length = 16  \r\n"
                   "item =  ") +
           kAbc + "  \r\n; note = x\r\n\r\n",
       "abc", tidy + "; note=x\r\n" + tail},
      {"line feeds only",
       std::string("[svc]\nlinkcount=1\nitem_length=16\nitem=") + kAbc + "\n",
       "abc", tidy + tail},
      {"Ctrl-Z around values",
       std::string("[svc]\r\nlinkcount=1\r\nitem_length=\x1A"
                   "16\x1A\r\nitem=\x1A") +
           kAbc + "\x1A\r\n\x1A",
       "abc", tidy + tail},
      {"UTF-8 byte-order mark",
       "\xEF\xBB\xBF" + tidy + "note=\xC3\xA9\xE4\xB8\xAD\r\n", "abc",
       "\xEF\xBB\xBF" + tidy + "note=\xC3\xA9\xE4\xB8\xAD\r\n" + tail},
      {"UTF-16LE byte-order mark", Utf16Le(tidy + "note=\xE9\r\n"), "abc",
       Utf16Le(tidy + "note=\xE9\r\n" + tail)},
      {"NUL-led lines",
       B("[svc]\r\nlinkcount=1\r\n\0junk\r\n\0x=1\r\nitem_length=16\r\n") +
           "item=" + kAbc + "\r\n",
       "abc",
       std::string("[svc]\r\nlinkcount=1\r\n=1\r\nitem_length=16\r\nitem=") +
           kAbc + "\r\n" + tail},
  };
}

TEST(PlantedFiles, ReadAndRewrittenAsTheWindowsService) {
  for (const Planted& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string host = UniqueName("planted");
    Bound b(host);
    ASSERT_EQ(b.h.status, SM_OK);
    std::string id = SessionId(host, "svc");
    ASSERT_FALSE(id.empty());
    std::string file = SessionFilePath(id);
    ASSERT_TRUE(WriteFile(file, c.bytes));
    EXPECT_EQ(c.item, b.Get("item"));
    EXPECT_EQ(b.Get("missing"), NoData());
    EXPECT_TRUE(ReadFile(file) == c.bytes) << "a get changed the file";
    ASSERT_EQ(SM_OK, b.Put("other", "xyz"));
    EXPECT_EQ(c.rewritten, ReadFile(file));
    EXPECT_EQ("xyz", b.Get("other"));
    EXPECT_EQ(c.item, b.Get("item"));
  }
}

std::string LinkCount(const std::string& host) {
  return SessionValue(host, "svc", "linkcount");
}

// Drops the [%session] section, as a person editing the file might: what
// is left is the plain layout, which any writer of the plain rules makes.
bool StripSessionSection(const std::string& file) {
  std::string text = ReadFile(file);
  size_t at = text.find("[%session]");
  if (at == std::string::npos) return false;
  size_t end = text.find("\n[", at);
  text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  return WriteFile(file, text);
}

// Binds (host, "svc"), signals "bound" in the folder, waits for "release"
// there, and lets go.
ZR_CHILD_ROLE(plain_holder) {
  Bound b(args.at(0));
  if (b.h.status != SM_OK) return 10;
  Signal(args.at(1), "bound");
  return AwaitSignal(args.at(1), "release", 60000) ? 0 : 11;
}

TEST(PlantedFiles, ASessionStrippedOfItsSessionSectionIsStillLetGo) {
  std::string host = UniqueName("stripped");
  std::optional<Bound> a(std::in_place, host);
  std::optional<Bound> b(std::in_place, host);
  ASSERT_EQ(SM_OK, a->Put("item", "abc"));
  std::string id = SessionId(host, "svc");
  std::string file = SessionFilePath(id);
  ASSERT_EQ(LinkCount(host), "2");
  ASSERT_TRUE(StripSessionSection(file));
  EXPECT_EQ("abc", b->Get("item"));
  a.reset();
  EXPECT_EQ(LinkCount(host), "1");
  b.reset();
  EXPECT_FALSE(FileExists(file));
  EXPECT_TRUE(HostFilesGone(host));
}

#if !defined(_WIN32)
std::string LockFolder() {
  std::string dir = SessionDir();
  return dir.substr(0, dir.rfind(Sep())) + "/locks";
}
#endif

// A plain session that another process holds is kept by the host's first
// opener, which joins it: the holder is seen through its own hold, whether
// it reached the session through another host's server file (so that the
// host lock of this one is free), or the lock folder was removed under it
// and made every opener a first opener.
TEST(PlantedFiles, APlainSessionWithALiveHolderIsKeptByTheFirstOpener) {
  for (bool through_other_host : {true, false}) {
    SCOPED_TRACE(through_other_host ? "through another host"
                                    : "lock folder removed");
#if defined(_WIN32)
    // Kernel objects cannot be removed from under their holders.
    if (!through_other_host) continue;
#endif
    std::string host = UniqueName("plainlive");
    std::string dir = FreshDirectory("plainlive");
    std::optional<Bound> first(std::in_place, host);
    ASSERT_EQ(SM_OK, first->Put("item", "abc"));
    std::string id = SessionId(host, "svc");
    std::string file = SessionFilePath(id);
    ASSERT_TRUE(StripSessionSection(file));
    std::string via = host;
    if (through_other_host) {
      via = UniqueName("plainvia");
      ASSERT_TRUE(WriteFile(ServerFilePath(via),
                            "[session info]\r\nsvc=" + id + "\r\n"));
    }
    Child holder = Child::Start("plain_holder", {via, dir});
    ASSERT_TRUE(AwaitSignal(dir, "bound"));
    ASSERT_EQ(LinkCount(host), "2");
    first.reset();
    ASSERT_EQ(LinkCount(host), "1");
#if !defined(_WIN32)
    if (!through_other_host) {
      ASSERT_EQ(std::system(("rm -rf '" + LockFolder() + "'").c_str()), 0);
    }
#endif
    {
      Bound again(host);
      EXPECT_EQ("abc", again.Get("item"));
      EXPECT_EQ(LinkCount(host), "2");
      Signal(dir, "release");
      EXPECT_EQ(holder.Wait(), 0);
      EXPECT_EQ(LinkCount(host), "1");
    }
    EXPECT_FALSE(FileExists(file));
    EXPECT_TRUE(HostFilesGone(host));
    if (through_other_host) std::remove(ServerFilePath(via).c_str());
  }
}

// A plain session whose holders were all killed is reset by the host's
// first opener where the platform shows that none lives: on Windows by the
// host lock made afresh and no holder object of the session, on Linux by
// the holders' record, which must be there and name its epoch.
TEST(PlantedFiles, APlainSessionWhoseHoldersDiedIsResetOnlyOnEvidence) {
  enum class Record { kAsLeft, kRemoved, kWithoutEpoch };
  const struct {
    const char* name;
    Record record;
    bool reset;
  } cases[] = {
    {"record as the holders left it", Record::kAsLeft, true},
#if !defined(_WIN32)
    {"record removed", Record::kRemoved, false},
    {"record naming no epoch", Record::kWithoutEpoch, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host = UniqueName("plaindead");
    std::string dir = FreshDirectory("plaindead");
    std::optional<Bound> first(std::in_place, host);
    ASSERT_EQ(SM_OK, first->Put("item", "abc"));
    std::string id = SessionId(host, "svc");
    std::string file = SessionFilePath(id);
    Child holder = Child::Start("plain_holder", {host, dir});
    ASSERT_TRUE(AwaitSignal(dir, "bound"));
    ASSERT_TRUE(StripSessionSection(file));
    first.reset();
    holder.Kill();
    ASSERT_EQ(LinkCount(host), "1");
    std::string record = SessionDir() + Sep() + "holders.lck";
    if (c.record != Record::kAsLeft) {
      ASSERT_EQ(std::remove(record.c_str()), 0);
    }
    if (c.record == Record::kWithoutEpoch) {
      ASSERT_TRUE(WriteFile(record, "ZRHOLD1\n"));
    }
    Bound again(host);
    if (c.reset) {
      EXPECT_EQ(NoData(), again.Get("item"));
      EXPECT_EQ(LinkCount(host), "1");
    } else {
      EXPECT_EQ("abc", again.Get("item"));
      EXPECT_EQ(LinkCount(host), "2");
      EXPECT_EQ(SessionId(host, "svc"), id);
    }
  }
}

std::string Utf8(const std::string& ascii) { return "\xEF\xBB\xBF" + ascii; }

struct PlantedForm {
  const char* name;
  std::string bytes;  // the session file as planted, for two links
  // The encoding of the file, which its rewrite keeps; null for none.
  std::string (*encoded)(const std::string&) = nullptr;
};

// Lines that the Windows services read otherwise than their own rewrite of
// them reads: a NUL ends a name where a person planted one and blanks
// before it are no part of the name, and a header that names no section is
// no line. A put finds the item the get before it read, and what it stored
// is what any handle's next get reads. Whatever the planted spelling, the
// put leaves the file a put into a tidy file leaves.
TEST(PlantedFiles,
     APutStoresWhatTheNextGetReadsWhereReadingAndRewritingDiffer) {
  auto file_with = [](const std::string& header, const std::string& length,
                      const std::string& item) {
    return header + "\r\nlinkcount=2\r\n" + length + "=16\r\n" + item + "=" +
           kAbc + "\r\n";
  };
  const PlantedForm cases[] = {
      {"tidy", file_with("[svc]", "item_length", "item")},
      {"a blank before a NUL in the key",
       file_with("[svc]", "item_length", B("item \0"))},
      {"a tab before a NUL in the key",
       file_with("[svc]", "item_length", B("item\t\0"))},
      {"Ctrl-Z before a NUL in the key",
       file_with("[svc]", "item_length", B("item\x1A\0"))},
      {"a NUL right after the key",
       file_with("[svc]", "item_length", B("item\0"))},
      {"a blank before a NUL in the section line",
       file_with(B("[svc \0]"), "item_length", "item")},
      {"a blank before a NUL in the length key",
       file_with("[svc]", B("item_length \0"), "item")},
      {"a header that names no section",
       "[svc]\r\nlinkcount=2\r\n[ ]\r\nitem_length=16\r\nitem=" +
           std::string(kAbc) + "\r\n"},
      {"a UTF-8 byte-order mark and a blank before a NUL in the key",
       Utf8(file_with("[svc]", "item_length", B("item \0"))), Utf8},
      {"a UTF-16 byte-order mark and a blank before a NUL in the section",
       Utf16Le(file_with(B("[svc \0]"), "item_length", "item")), Utf16Le},
      {"every one of them",
       file_with(B("[svc\t\0x]"), B("item_length\x1A\0y"), B("item \0z"))},
  };
  std::string item(60, '\0');
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<char>(i * 7);
  std::string tidy_after;
  for (const PlantedForm& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host = UniqueName("nul");
    Bound a(host);
    Bound b(host);
    ASSERT_EQ(a.h.status, SM_OK);
    ASSERT_EQ(b.h.status, SM_OK);
    std::string file = SessionFilePath(SessionId(host, "svc"));
    ASSERT_TRUE(WriteFile(file, c.bytes));
    EXPECT_EQ("abc", b.Get("item"));
    ASSERT_EQ(SM_OK, a.Put("item", item));
    EXPECT_TRUE(b.Get("item") == item) << "another handle reads another item";
    EXPECT_TRUE(a.Get("item") == item);
    if (tidy_after.empty()) tidy_after = ReadFile(file);
    EXPECT_EQ(c.encoded != nullptr ? c.encoded(tidy_after) : tidy_after,
              ReadFile(file));
  }
}

}  // namespace
}  // namespace zaridere::test
