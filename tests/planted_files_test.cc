// SPDX-License-Identifier: MIT
// Session files that a person or another program wrote: the same planted
// bytes give the same items, statuses and rewritten files on both targets,
// through the public calls only; a session stripped of its %session
// section is counted and let go like any other.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/session_files.h"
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
  EXPECT_EQ(SessionId(host, "svc"), "0");
}

}  // namespace
}  // namespace zaridere::test
