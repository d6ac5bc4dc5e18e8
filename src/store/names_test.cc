// SPDX-License-Identifier: MIT
// The names a host gets for its lock and its server file, and how every
// name keeps the characters of a double-byte code page whole.
#include "store/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/platform.h"

namespace zaridere {
namespace {

std::string Text(const SmString& s) { return s.IsEmpty() ? "" : s.Text(); }

TEST(HostNameMapping, AsciiHostsKeepTheirFileSafeNames) {
  // Bind lower-cases ASCII, so these are the hosts the store sees.
  for (const char* host : {"localhost", "host-1.example_x", "a/b", "con",
                           " pad. ", "100%", "x\x01y"}) {
    EXPECT_EQ(Text(HostLockName(host)), Text(FileSafeName(host))) << host;
    EXPECT_EQ(Text(ServerFileStem(host)), Text(FileSafeName(host))) << host;
  }
  EXPECT_TRUE(HostLockName(nullptr).IsEmpty());
  EXPECT_TRUE(HostLockName("").IsEmpty());
}

TEST(HostNameMapping, LockNamesFoldAsTheFileSystemFolds) {
  // Two spellings that share a server file share a lock, and spellings
  // with files of their own keep locks of their own.
  struct Pair {
    const char* a;
    const char* b;
  };
  for (Pair p : {Pair{"\xC0", "\xE0"}, Pair{"\xC9t\xE9", "\xE9T\xC9"},
                 Pair{"h\x8A", "h\x9A"}, Pair{"h\xB5", "h\xDF"}}) {
    std::string fa = Text(FileSafeName(p.a));
    std::string fb = Text(FileSafeName(p.b));
    platform::FoldNameCase(fa.data());
    platform::FoldNameCase(fb.data());
    EXPECT_EQ(Text(HostLockName(p.a)) == Text(HostLockName(p.b)), fa == fb)
        << p.a << " / " << p.b;
  }
}

TEST(HostNameMapping, ServerFileStemsFitOneFileName) {
  size_t limit = platform::LongestFileName();
  if (limit == 0) GTEST_SKIP() << "no limit in bytes on this platform";
  const size_t room = limit - 4;  // ".svr"
  // 43 double-byte syllables and 86 punctuation bytes fit; 200 syllables
  // (which Windows stores) and a host of escaped bytes do not.
  std::string syllables;
  for (int i = 0; i < 200; ++i) syllables += "\xB0\xA1";
  struct Case {
    std::string host;
    bool spelled_out;
  };
  const Case cases[] = {
      {std::string(room, 'h'), true},
      {std::string(room + 1, 'h'), false},
      {syllables.substr(0, 86), true},
      {syllables, false},
      {std::string(86, '!'), true},
      {std::string(90, '*'), false},  // 270 bytes once escaped
  };
  std::set<std::string> stems;
  for (const Case& c : cases) {
    std::string stem = Text(ServerFileStem(c.host.c_str()));
    SCOPED_TRACE(c.host.size());
    EXPECT_LE(stem.size(), room);
    if (c.spelled_out) {
      EXPECT_EQ(stem, Text(FileSafeName(c.host.c_str())));
    } else {
      EXPECT_NE(stem.find("%~"), std::string::npos);
      std::string safe = Text(FileSafeName(c.host.c_str()));
      EXPECT_EQ(stem.compare(0, 64, safe, 0, 64), 0) << "a readable start";
    }
    stems.insert(stem);
  }
  EXPECT_EQ(stems.size(), std::size(cases));
  // Long hosts that differ only in their last byte keep apart.
  EXPECT_NE(Text(ServerFileStem((syllables + "a").c_str())),
            Text(ServerFileStem((syllables + "b").c_str())));
}

TEST(HostNameMapping, FilesMutexNamesFitTheLongestSyncName) {
  EXPECT_EQ(Text(HostFilesMutexName("localhost")),
            "ZaridereSessionFiles_localhost");
  std::set<std::string> names;
  for (char last : std::string("ab")) {
    std::string host(250, 'h');
    host += last;
    std::string name = Text(HostFilesMutexName(host.c_str()));
    EXPECT_LE(name.size(), platform::kLongestSyncName);
    EXPECT_EQ(name.compare(0, 21, "ZaridereSessionFiles_"), 0);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2u);
}

// A double-byte code page in the manner of 949, for the mapping's sake: lead
// bytes 0x81 to 0xFE, trail bytes A-Z, a-z and 0x81 to 0xFE; 0x80 stands
// alone and 0xFF is no character.
class DoubleByteCodePage final : public platform::ServicesWrapper {
 public:
  DoubleByteCodePage()
      : ServicesWrapper(&platform::CurrentServices()),
        previous_(platform::InstallServices(this)) {}
  ~DoubleByteCodePage() { platform::InstallServices(previous_); }
  DoubleByteCodePage(const DoubleByteCodePage&) = delete;
  DoubleByteCodePage& operator=(const DoubleByteCodePage&) = delete;

  size_t CarriedCharLength(const char* text, size_t n) override {
    if (n == 0) return 0;
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    if (lead <= 0x80) return 1;
    if (lead == 0xFF || n < 2) return 0;
    const unsigned char trail = static_cast<unsigned char>(text[1]);
    const bool ok = (trail >= 'A' && trail <= 'Z') ||
                    (trail >= 'a' && trail <= 'z') ||
                    (trail >= 0x81 && trail <= 0xFE);
    return ok ? 2 : 0;
  }

 private:
  platform::Services* previous_;
};

enum class Kind { kFile, kSection, kItem };

std::string Mapped(Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::kFile:
      return Text(FileSafeName(name.c_str()));
    case Kind::kSection:
      return Text(SectionSafeName(name.c_str()));
    case Kind::kItem:
      break;
  }
  return Text(ItemKey(name.c_str()));
}

// Whether the code page in use reads the whole text as characters it
// carries.
bool Carried(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n =
        platform::CarriedCharLength(text.data() + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TEST(NameMapping, DoubleByteCharactersStayWhole) {
  // Each name as every code page stores it (`any`), and as a double-byte
  // one does where that differs. Only the code page's own rule tells "any"
  // apart: a name it carries is stored alike everywhere.
  struct Case {
    Kind kind;
    const char* name;
    const char* any;
    const char* dbcs;  // null: as `any`
  };
  const Case cases[] = {
      {Kind::kItem, "greeting", "greeting", nullptr},
      {Kind::kItem, "\xB0\xA1", "\xB0\xA1", nullptr},
      {Kind::kItem, "\x80", "\x80", nullptr},
      // A lead byte at the end, before no trail, or no character at all.
      {Kind::kItem, "\x81", "\x81", "%81"},
      {Kind::kItem, "A\xB0", "A\xB0", "A%b0"},
      {Kind::kItem, "\xE9\xFF\x81", "\xE9\xFF\x81", "%e9%ff%81"},
      {Kind::kItem, "\xFF", "\xFF", "%ff"},
      {Kind::kItem, "\x81\x5C", "\x81\\", "%81\\"},
      {Kind::kItem, "\xB0 ", "\xB0%20", "%b0%20"},
      {Kind::kItem, "\x81=", "\x81%3d", "%81%3d"},
      // A trail byte that is mapped takes its lead byte along, everywhere.
      {Kind::kItem, "\x81[", "%81%5b", nullptr},
      {Kind::kItem, "\x83\x81\x81[", "\x83\x81%81%5b", nullptr},
      {Kind::kItem, "\x81_length", "%81%5flength", nullptr},
      // After a whole character the mapped byte goes alone.
      {Kind::kItem, "\xB0\xA1]", "\xB0\xA1%5d", nullptr},
      {Kind::kItem, "\xB0\xA1_length", "\xB0\xA1%5flength", nullptr},
      {Kind::kItem, "\xB0\xA1 ", "\xB0\xA1%20", nullptr},
      {Kind::kItem, "linkcount", "%6cinkcount", nullptr},
      {Kind::kSection, "svc\x81", "svc\x81", "svc%81"},
      {Kind::kSection, "\x81]", "%81%5d", nullptr},
      {Kind::kFile, "h\x81\x5C", "h%81%5c", nullptr},
      {Kind::kFile, "h\xB0.", "h\xB0%2e", "h%b0%2e"},
      {Kind::kFile, "h\xB0\xA1", "h\xB0\xA1", nullptr},
  };
  const bool single_byte = platform::CarriedCharLength("\x81", 1) == 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (single_byte) {
      EXPECT_EQ(Mapped(c.kind, c.name), c.any);
    }
    DoubleByteCodePage dbcs;
    EXPECT_EQ(Mapped(c.kind, c.name), c.dbcs != nullptr ? c.dbcs : c.any);
  }
}

TEST(NameMapping, EveryMappedNameReachesTheCodePageWhole) {
  // Every name of up to four bytes from an alphabet of leads, trails,
  // undefined bytes and bytes that are mapped: under the double-byte code
  // page each maps to a text it carries whole, and no two names meet.
  const std::string alphabet = "A[]_=% .\x81\xA1\xB0\xFF";
  std::vector<std::string> names = {""};
  for (size_t begin = 0, length = 0; length < 4; ++length) {
    const size_t end = names.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) names.push_back(names[i] + c);
    }
    begin = end;
  }
  DoubleByteCodePage dbcs;
  for (Kind kind : {Kind::kFile, Kind::kSection, Kind::kItem}) {
    std::set<std::string> seen;
    for (const std::string& name : names) {
      const std::string mapped = Mapped(kind, name);
      EXPECT_TRUE(Carried(mapped)) << name << " -> " << mapped;
      EXPECT_TRUE(seen.insert(mapped).second) << name << " -> " << mapped;
    }
  }
}

}  // namespace
}  // namespace zaridere
