// SPDX-License-Identifier: MIT
// Names beyond ASCII under the process's ANSI code page, across real
// processes, through the public calls of the built library only. Every item,
// host and service name goes through one process and back out of another
// byte for byte, and the files hold no line the system garbled.
//
// Under Wine the code page comes from LC_ALL: each code page is a ctest
// entry of its own (code_page_<n>), whose ZARIDERE_CODE_PAGE names the one
// the locale must give. Linux has no code page and is the reference: a name
// is stored there as under code page 1252, and under a double-byte code page
// too unless that code page cannot carry it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/session_files.h"
#include "zaridere/zaridere.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zaridere::test {
namespace {

// The process's ANSI code page; 0 on Linux.
unsigned CodePage() {
#if defined(_WIN32)
  return GetACP();
#else
  return 0;
#endif
}

// Whether the process runs in the code page its ctest entry asked for. An
// entry whose locale could not be had at all skips, naming it.
#define ZR_EXPECT_ASKED_CODE_PAGE()                                         \
  do {                                                                      \
    const char* asked = std::getenv("ZARIDERE_CODE_PAGE");                  \
    if (asked == nullptr || std::strtoul(asked, nullptr, 10) == CodePage()) \
      break;                                                                \
    const char* missing = std::getenv("ZARIDERE_LOCALE_MISSING");           \
    if (missing != nullptr) GTEST_SKIP() << "no locale " << missing;        \
    const char* locale = std::getenv("LC_ALL");                             \
    FAIL() << "LC_ALL=" << (locale != nullptr ? locale : "")                \
           << " gave code page " << CodePage() << ", not " << asked;        \
  } while (false)

struct StoredAs {
  unsigned code_page;
  std::string key;
};

// An item name: the bytes of the record's name field (a terminator may come
// before the end, and bytes after it must be ignored), the key it is stored
// under on Linux and under code page 1252, and where a double-byte code
// page stores it otherwise (a byte or pair that code page cannot carry is
// written as %xx).
struct ItemName {
  std::string field;
  std::string key;
  std::vector<StoredAs> other;

  std::string name() const { return field.substr(0, field.find('\0')); }
  std::string KeyIn(unsigned code_page) const {
    for (const StoredAs& s : other) {
      if (s.code_page == code_page) return s.key;
    }
    return key;
  }
};

std::string Repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

const std::vector<ItemName>& ItemNames() {
  using std::string_literals::operator""s;
  static const std::vector<ItemName> names = {
      // A lead byte at the end (0xB0 is one character in 932).
      {"\x81",
       "\x81",
       {{932, "%81"}, {936, "%81"}, {949, "%81"}, {950, "%81"}}},
      {"\xB0", "\xB0", {{936, "%b0"}, {949, "%b0"}, {950, "%b0"}}},
      {"A\xB0", "a\xB0", {{936, "a%b0"}, {949, "a%b0"}, {950, "a%b0"}}},
      {"caf\xE9",
       "caf\xE9",
       {{932, "caf%e9"}, {936, "caf%e9"}, {949, "caf%e9"}, {950, "caf%e9"}}},
      // ... and before a terminator that bytes follow.
      {"q\x81\0A"s,
       "q\x81",
       {{932, "q%81"}, {936, "q%81"}, {949, "q%81"}, {950, "q%81"}}},
      // A lead byte before no trail byte of it; bytes that are no character.
      {"\xE9\xFF\x81",
       "\xE9\xFF\x81",
       {{932, "%e9%ff%81"},
        {936, "%e9%ff%81"},
        {949, "%e9%ff%81"},
        {950, "%e9%ff%81"}}},
      {"\xFF",
       "\xFF",
       {{932, "%ff"}, {936, "%ff"}, {949, "%ff"}, {950, "%ff"}}},
      {"\x80", "\x80", {}},
      {"\x81\x5C", "\x81\\", {{949, "%81\\"}}},
      {"\x81=", "\x81@", {{949, "%81@"}}},  // '=' is '@' in item names
      // A trail byte the mapping writes as %xx takes its lead byte along, on
      // every target.
      {"\x81[", "%81%5b", {}},
      {"\x81_length", "%81%5flength", {}},
      // Ordinary text: Hangul (and Chinese) "\xB0\xA1", Japanese
      // "\x82\xA0\x81["
      // and "\x83\x5C", Chinese "\xA4\xA4".
      {"\xB0\xA1", "\xB0\xA1", {}},
      {"\x82\xA0\x81[", "\x82\xA0%81%5b", {{950, "%82%a0%81%5b"}}},
      {"\x83\x5C", "\x83\\", {{949, "%83\\"}}},
      {"\xA4\xA4", "\xA4\xA4", {}},
      // A pair of 932 that comes back as another (0x81 0xE0).
      {"\x87\x90", "\x87\x90", {{932, "%87%90"}, {950, "%87%90"}}},
      // The longest name: 261 pairs and a lead byte, or in 950 (where 0x81
      // is no trail) 523 escapes.
      {std::string(523, '\x81'),
       std::string(523, '\x81'),
       {{932, std::string(522, '\x81') + "%81"},
        {936, std::string(522, '\x81') + "%81"},
        {949, std::string(522, '\x81') + "%81"},
        {950, Repeated("%81", 523)}}},
  };
  return names;
}

// What each item name's item holds: bytes no two names share.
std::string ValueOf(size_t i) {
  using std::string_literals::operator""s;
  return "value " + std::to_string(i) + " \x81=\xFF\x00\xB0\x5C["s;
}

// Puts the item through the record's name field as `field` spells it.
uint32_t PutField(Bound& b, const std::string& field, const std::string& v) {
  std::memset(b.h.item_name, 0, sizeof b.h.item_name);
  std::memcpy(b.h.item_name, field.data(), field.size());
  DataBuffer in{static_cast<int32_t>(v.size()),
                reinterpret_cast<unsigned char*>(const_cast<char*>(v.data()))};
  ov_sm_tcp_putdata(&b.h, &in);
  return b.h.status;
}

// The lines of a profile file, CR LF apart; "" when a line end is no CR LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return {""};
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The file as "[section]" and key lines reduced to their key ("key="), in
// file order; a line that is neither stays whole, so any stray byte shows.
std::vector<std::string> Shape(const std::string& text) {
  std::vector<std::string> shape;
  for (const std::string& line : Lines(text)) {
    const size_t eq = line.find('=');
    shape.push_back(line.empty() || line[0] == '[' || eq == std::string::npos
                        ? line
                        : line.substr(0, eq + 1));
  }
  return shape;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The session file's lines of the %session section, as Shape gives them.
const std::vector<std::string>& SessionSection() {
  static const std::vector<std::string> lines = {"[%session]",
                                                 "tag=", "server=", "holders="};
  return lines;
}

// A key line's value: what follows "key=" on the first line of that key.
std::string ValueIn(const std::string& text, const std::string& key) {
  for (const std::string& line : Lines(text)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return "<missing " + key + ">";
}

// Gets every item of ItemNames() from the host and answers how many did
// not come back byte for byte.
ZR_CHILD_ROLE(get_item_names) {
  Bound b(args.at(0));
  int wrong = 0;
  for (size_t i = 0; i < ItemNames().size(); ++i) {
    const std::string got = b.Get(ItemNames()[i].name());
    if (got != ValueOf(i)) {
      std::fprintf(stderr, "item %s: got %s\n",
                   Hex(ItemNames()[i].field).c_str(), Hex(got).c_str());
      ++wrong;
    }
  }
  return wrong;
}

TEST(CodePages, ItemNamesGoAcrossProcessesByteForByte) {
  ZR_EXPECT_ASKED_CODE_PAGE();
  const unsigned code_page = CodePage();
  const std::string host = UniqueName("cpitems");
  Bound mine(host);
  ASSERT_EQ(mine.h.status, SM_OK);
  for (size_t i = 0; i < ItemNames().size(); ++i) {
    EXPECT_EQ(PutField(mine, ItemNames()[i].field, ValueOf(i)), SM_OK)
        << Hex(ItemNames()[i].field);
  }
  EXPECT_EQ(Child::Start("get_item_names", {host}).Wait(), 0);

  // The file holds each item under the key of this code page, its length
  // beside it, and nothing else.
  const std::string text = ReadFile(SessionFilePath(SessionId(host, "svc")));
  std::vector<std::string> want = SessionSection();
  want.insert(want.end(), {"[svc]", "linkcount="});
  for (const ItemName& n : ItemNames()) {
    const std::string key = n.KeyIn(code_page);
    want.push_back(key + "_length=");
    want.push_back(key + "=");
    EXPECT_EQ(ValueIn(text, key + "_length"),
              std::to_string(ValueIn(text, key).size()))
        << Hex(n.field);
  }
  EXPECT_EQ(Sorted(Shape(text)), Sorted(want)) << text;
}

// Host and service names: the same odd bytes at the end of a host (which
// names files and kernel objects) and as a service (a profile section and
// key).
const std::vector<std::string>& HostAndServiceNames() {
  static const std::vector<std::string> names = {
      "\x81",          "\xB0",     "\xE9\xFF\x81", "A\xB0", "\x81\x5C",
      "\x81=",         "\x81[",    "\xFF",         "\x80",  "\xB0\xA1",
      "\x82\xA0\x81[", "\x83\x5C", "caf\xE9",
  };
  return names;
}

std::string HostOf(const std::string& prefix, size_t i) {
  return prefix + "-" + std::to_string(i) + "-" + HostAndServiceNames()[i];
}

// Gets item "x" of every host and service and answers how many did not
// come back.
ZR_CHILD_ROLE(get_host_names) {
  int wrong = 0;
  for (size_t i = 0; i < HostAndServiceNames().size(); ++i) {
    Bound b(HostOf(args.at(0), i), HostAndServiceNames()[i].c_str());
    const std::string got = b.Get("x");
    if (got != ValueOf(i)) {
      std::fprintf(stderr, "host %s: got %s\n",
                   Hex(HostAndServiceNames()[i]).c_str(), Hex(got).c_str());
      ++wrong;
    }
  }
  return wrong;
}

TEST(CodePages, HostAndServiceNamesGoAcrossProcessesByteForByte) {
  ZR_EXPECT_ASKED_CODE_PAGE();
  const std::string prefix = UniqueName("cphosts");
  std::vector<std::unique_ptr<Bound>> mine;
  for (size_t i = 0; i < HostAndServiceNames().size(); ++i) {
    mine.push_back(std::make_unique<Bound>(HostOf(prefix, i),
                                           HostAndServiceNames()[i].c_str()));
    EXPECT_EQ(mine.back()->Put("x", ValueOf(i)), SM_OK)
        << Hex(HostAndServiceNames()[i]);
  }
  EXPECT_EQ(Child::Start("get_host_names", {prefix}).Wait(), 0);

  // Each host has one server file, naming one service, whose session file
  // holds that service's section and names that server file.
  for (size_t i = 0; i < HostAndServiceNames().size(); ++i) {
    SCOPED_TRACE(Hex(HostAndServiceNames()[i]));
    const std::set<std::string> found =
        SessionDirFiles(prefix + "-" + std::to_string(i) + "-", ".svr");
    const std::vector<std::string> servers(found.begin(), found.end());
    ASSERT_EQ(servers.size(), 1u);
    const std::string stem = servers[0].substr(0, servers[0].size() - 4);
    const std::vector<std::string> server =
        Lines(ReadFile(SessionDir() + Sep() + servers[0]));
    ASSERT_EQ(server.size(), 2u);
    EXPECT_EQ(server[0], "[session info]");
    const size_t eq = server[1].find('=');
    ASSERT_NE(eq, std::string::npos);
    const std::string service = server[1].substr(0, eq);
    const std::string text =
        ReadFile(SessionFilePath(server[1].substr(eq + 1)));
    std::vector<std::string> want = SessionSection();
    want.insert(want.end(),
                {"[" + service + "]", "linkcount=", "x_length=", "x="});
    EXPECT_EQ(Shape(text), want) << text;
    EXPECT_EQ(ValueIn(text, "server"), stem);
  }
}

// Bytes that every run makes alike for one seed.
std::string SeededBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

constexpr size_t kLongItem = size_t{1} << 20;

// The long items' names: one that a double-byte code page stores as %xx,
// one it stores as it is (both of ItemNames()).
const char* const kLongNames[] = {"\x81", "\xB0\xA1"};

const ItemName& ItemNamed(const std::string& field) {
  return *std::find_if(ItemNames().begin(), ItemNames().end(),
                       [&](const ItemName& n) { return n.field == field; });
}

// Gets the long items and answers how many were not what the seed makes
// (args: host, size, first seed).
ZR_CHILD_ROLE(get_long_items) {
  Bound b(args.at(0));
  const size_t size = std::strtoul(args.at(1).c_str(), nullptr, 10);
  uint32_t seed =
      static_cast<uint32_t>(std::strtoul(args.at(2).c_str(), nullptr, 10));
  int wrong = 0;
  for (const char* name : kLongNames) {
    if (b.Get(name) != SeededBytes(size, seed++)) ++wrong;
  }
  return wrong;
}

TEST(CodePages, LongItemsOfOddNamesAreStoredAndReplacedWhole) {
  ZR_EXPECT_ASKED_CODE_PAGE();
  const std::string host = UniqueName("cplong");
  Bound mine(host);
  uint32_t seed = 1;
  for (size_t size : {kLongItem, size_t{5}}) {
    SCOPED_TRACE(size);
    for (size_t i = 0; i < std::size(kLongNames); ++i) {
      EXPECT_EQ(mine.Put(kLongNames[i], SeededBytes(size, seed + i)), SM_OK);
    }
    EXPECT_EQ(Child::Start("get_long_items",
                           {host, std::to_string(size), std::to_string(seed)})
                  .Wait(120000),
              0);
    seed += std::size(kLongNames);
  }
  // The short items took the long ones' places: no line of them is left.
  const std::string text = ReadFile(SessionFilePath(SessionId(host, "svc")));
  EXPECT_LT(text.size(), 1024u);
  std::vector<std::string> want = SessionSection();
  want.insert(want.end(), {"[svc]", "linkcount="});
  for (const char* name : kLongNames) {
    const std::string key = ItemNamed(name).KeyIn(CodePage());
    want.push_back(key + "_length=");
    want.push_back(key + "=");
  }
  EXPECT_EQ(Sorted(Shape(text)), Sorted(want)) << text;
}

}  // namespace
}  // namespace zaridere::test
