// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "common/platform.h"
#include "support/child.h"

namespace zaridere::platform {
namespace {

using test::Child;
using test::FreshDirectory;
using test::ReadFile;
using test::WriteFile;

// Points XDG_CONFIG_HOME at a fresh folder for one test, so that every test
// starts with an empty store; children started meanwhile inherit it.
class FreshStore {
 public:
  // Only the folder for `tag` is asked for here. `below` is appended as text, so home_ need not
  // exist yet: HandEditsAreReadAndKept makes it with mkdir, while the other tests leave that to
  // the store. Each test declares its FreshStore first, so the variable is restored after the keys
  // are closed and the threads joined; setenv must not run while another thread reads the
  // environment.
  explicit FreshStore(const std::string& tag,
                      const std::string& below = "/config") {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    if (old != nullptr) old_ = old;
    home_ = FreshDirectory(tag) + below;
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  }
  ~FreshStore() { setenv("XDG_CONFIG_HOME", old_.c_str(), 1); }
  std::string file() const { return home_ + "/vuvezored/registry"; }
  const std::string& home() const { return home_; }

 private:
  std::string old_;
  std::string home_;
};

// An open key that closes itself.
class Key {
 public:
  // The result is kept for the test to look at, since a gtest ASSERT cannot be used in a
  // constructor. Tests that do not check result() notice a failed open at their first Set or Get.
  explicit Key(const char* path) { result_ = RegistryCreateKey(path, &key_); }
  ~Key() { RegistryCloseKey(key_); }
  uint32_t result() const { return result_; }
  RegistryKey get() const { return key_; }

  // The length comes from the string's size, so embedded zero bytes count and no terminator is
  // added: "c:\raver.log" is passed as 12 bytes.
  uint32_t Set(const char* name, uint32_t type, const std::string& bytes) {
    return RegistrySetValue(key_, name, type,
                            reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()));
  }
  // Answers the query's result; the value's type and bytes on success.
  uint32_t Get(const char* name, uint32_t* type, std::string* bytes,
               uint32_t capacity = 4096) {
    // The spare byte keeps data() non-null even for a capacity of 0; a null buffer would ask for
    // the size alone.
    std::vector<uint8_t> buf(capacity + 1, 0xAB);
    uint32_t size = capacity;
    uint32_t r = RegistryQueryValue(key_, name, type, buf.data(), &size);
    // `size` went in as the capacity and came back as the value's length, so the 0xAB filling
    // behind the value is left out. After a failure `bytes` keeps what it held before, so look at
    // the result first.
    if (r == kErrorSuccess) bytes->assign(buf.begin(), buf.begin() + size);
    return r;
  }

 private:
  RegistryKey key_ = nullptr;
  uint32_t result_;
};

// The counter is an int because an unsigned char would wrap from 255 to 0 and never end the loop.
std::string AllBytes() {
  std::string s;
  for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

// The four bytes are in the machine's own order, the same layout registry_setter passes from its
// uint32_t: 100 is 64 00 00 00 on a little-endian machine.
std::string Dword(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

TEST(RegistryTest, ValuesRoundTripExactly) {
  FreshStore store("reg-roundtrip");
  struct Row {
    const char* name;
    uint32_t type;
    std::string bytes;
  };
  // Type and bytes are independent: "short dword" must come back as two bytes, not padded to four.
  // "nul" gives its length, as the literal would otherwise end at the first zero. In "utf8 and
  // not", ED A0 80 encodes a surrogate and the C3 before the space lacks its second byte, so
  // neither is valid UTF-8, yet both must survive.
  const Row rows[] = {
      {"text", kRegSz, "c:\\raver.log"},
      {"empty", kRegSz, ""},
      {"lines", kRegSz, "a\nb\r\nc\\n\"quoted\"\t"},
      {"nul", kRegSz, std::string("a\0b\0", 4)},
      {"all bytes", kRegSz, AllBytes()},
      {"utf8 and not", kRegSz, "\xC3\xA9t\xC3\xA9 \xED\xA0\x80 \xC3 \xBE\xB0"},
      {"cp949", kRegSz, "\xB5\xF0\xB7\xBA\xC5\xE4\xB8\xAE"},
      {"number", kRegDword, Dword(100)},
      {"max", kRegDword, Dword(0xFFFFFFFFu)},
      {"short dword", kRegDword, "\x01\x02"},
      {"binary", 3, AllBytes()},
      {"type 0", 0, "x"},
      {"huge type", 0xFFFFFFFFu, ""},
      {"", kRegSz, "default value"},
      {"name \"with\" \\ and\nbreak", kRegSz, "v"},
  };
  {
    Key key("Software\\Vuvezored\\Round Trip");
    ASSERT_EQ(kErrorSuccess, key.result());
    for (const Row& row : rows) {
      ASSERT_EQ(kErrorSuccess, key.Set(row.name, row.type, row.bytes))
          << row.name;
    }
  }
  // Through another handle, spelled differently, after every write.
  Key key("SOFTWARE\\vuvezored\\round trip");
  ASSERT_EQ(kErrorSuccess, key.result());
  for (const Row& row : rows) {
    // Preset so that a query which succeeds without writing the type shows up in the comparison.
    uint32_t type = 12345;
    std::string bytes;
    ASSERT_EQ(kErrorSuccess, key.Get(row.name, &type, &bytes)) << row.name;
    EXPECT_EQ(row.type, type) << row.name;
    EXPECT_EQ(row.bytes, bytes) << row.name;
  }
  // The file stays line-based: one line per value, one per key level, the
  // two lines of the preamble and the blank lines between keys.
  std::string text = ReadFile(store.file());
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // 15 rows, 3 key levels, 2 preamble lines and 3 blank lines make 23. A raw line break let
  // through from the "lines" value or from the last row's name would raise the count.
  EXPECT_EQ(std::size(rows) + 3 + 2 + 3, lines) << text;
}

TEST(RegistryTest, TheFileIsReadable) {
  FreshStore store("reg-readable");
  Key key("Software\\Vuvezored\\Error Report");
  ASSERT_EQ(kErrorSuccess, key.Set("LOG_FLAG", kRegSz, "f"));
  ASSERT_EQ(kErrorSuccess, key.Set("lastcall_app_id", kRegDword, Dword(100)));
  // The control byte 01 and the stray FF must appear as \x01 and \xff, while C3 A9, a valid UTF-8
  // letter, stays as it is.
  ASSERT_EQ(kErrorSuccess, key.Set("msg", kRegSz, "a\nb\\c\"\x01\xff\xC3\xA9"));
  ASSERT_EQ(kErrorSuccess, key.Set("blob", 3, std::string("\x00\xff", 2)));
  std::string text = ReadFile(store.file());
  // The leading line break pins each match to the start of a line. A dword is written in decimal,
  // other types as hex with the type in brackets: type 3 with bytes 00 FF becomes hex(3):00,ff.
  for (const char* line :
       {"\n[Software]\n", "\n[Software\\Vuvezored]\n",
        "\n[Software\\Vuvezored\\Error Report]\n", "\n\"LOG_FLAG\"=\"f\"\n",
        "\n\"lastcall_app_id\"=dword:100\n",
        "\n\"msg\"=\"a\\nb\\\\c\\\"\\x01\\xff\xC3\xA9\"\n",
        "\n\"blob\"=hex(3):00,ff\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\nin\n" << text;
  }
}

TEST(RegistryTest, MissingValuesAndSmallBuffers) {
  FreshStore store("reg-missing");
  Key key("Software\\Vuvezored");
  uint32_t type = 0;
  std::string bytes;
  EXPECT_EQ(kErrorFileNotFound, key.Get("LOG_FILE", &type, &bytes));
  ASSERT_EQ(kErrorSuccess, key.Set("LOG_FILE", kRegSz, "/tmp/raver.log"));

  // One byte short: more data, the buffer untouched, the size needed.
  std::vector<uint8_t> buf(32, 0xAB);
  // "/tmp/raver.log" has 14 bytes, with no terminator counted.
  uint32_t size = 13;
  EXPECT_EQ(kErrorMoreData, RegistryQueryValue(key.get(), "log_file", &type,
                                               buf.data(), &size));
  EXPECT_EQ(14u, size);
  EXPECT_EQ(std::vector<uint8_t>(32, 0xAB), buf);
  // Exactly enough.
  size = 14;
  EXPECT_EQ(kErrorSuccess, RegistryQueryValue(key.get(), "log_file", &type,
                                              buf.data(), &size));
  EXPECT_EQ(14u, size);
  // The byte after the value is still the filling, so no terminator is written behind it.
  EXPECT_EQ(0xAB, buf[14]);
  // Without a buffer the size alone is answered.
  size = 0;
  // With a null buffer a size of 0 is not "more data": the call succeeds and reports 14.
  EXPECT_EQ(kErrorSuccess,
            RegistryQueryValue(key.get(), "LOG_FILE", nullptr, nullptr, &size));
  EXPECT_EQ(14u, size);

  // A key that was never made has no values.
  RegistryKey other = nullptr;
  ASSERT_EQ(kErrorSuccess, RegistryCreateKey("Software\\Other", &other));
  EXPECT_EQ(kErrorFileNotFound,
            RegistryQueryValue(other, "LOG_FILE", &type, buf.data(), &size));
  RegistryCloseKey(other);
  EXPECT_EQ(kErrorInvalidParameter, RegistryCreateKey(nullptr, &other));
  // A failed create leaves the handle null.
  EXPECT_EQ(nullptr, other);
}

TEST(RegistryTest, NamesIgnoreAsciiCaseAndKeepTheirFirstSpelling) {
  FreshStore store("reg-case");
  {
    Key key("SoftWare\\Vuvezored");
    ASSERT_EQ(kErrorSuccess, key.Set("LOG_FLAG", kRegSz, "f"));
  }
  // Two of the three levels exist already, so just "Error Report" is added, under the spelling the
  // parents were first given.
  Key key("software\\VUVEZORED\\Error Report");
  Key parent("SOFTWARE\\vuvezored");
  // Replaces the value of LOG_FLAG and leaves the name as it was first written.
  ASSERT_EQ(kErrorSuccess, parent.Set("Log_Flag", kRegSz, "t"));
  uint32_t type = 0;
  std::string bytes;
  ASSERT_EQ(kErrorSuccess, parent.Get("log_flag", &type, &bytes));
  EXPECT_EQ("t", bytes);
  // Non-ASCII bytes are compared exactly.
  ASSERT_EQ(kErrorSuccess, parent.Set("\xC4", kRegSz, "upper"));
  // C4 and E4 are capital and small a-umlaut in Latin-1, which a locale-aware folding would take
  // for one name.
  EXPECT_EQ(kErrorFileNotFound, parent.Get("\xE4", &type, &bytes));

  std::string text = ReadFile(store.file());
  EXPECT_NE(std::string::npos, text.find("[SoftWare\\Vuvezored]\n")) << text;
  EXPECT_NE(std::string::npos,
            text.find("[SoftWare\\Vuvezored\\Error Report]\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("\"LOG_FLAG\"=\"t\"")) << text;
  EXPECT_EQ(std::string::npos, text.find("Log_Flag")) << text;
  // The search is case-sensitive, so "SoftWare" does not match; a hit would mean that the later
  // lower-case spelling reached the file.
  EXPECT_EQ(std::string::npos, text.find("software")) << text;
}

TEST(RegistryTest, LivesUnderTheConfigFolderOwnerOnly) {
  // Missing levels of XDG_CONFIG_HOME itself are made too.
  FreshStore store("reg-where", "/deeper/config");
  EXPECT_EQ(store.file(), RegistryLocation());
  Key key("Software\\AppDataLow\\Vuvezored\\Error Report");
  ASSERT_EQ(kErrorSuccess, key.result());
  struct stat st {};
  ASSERT_EQ(0, stat(store.file().c_str(), &st));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  for (const std::string& folder :
       {store.home(), store.home() + "/vuvezored"}) {
    ASSERT_EQ(0, stat(folder.c_str(), &st)) << folder;
    EXPECT_EQ(0700u, st.st_mode & 0777) << folder;
  }
  // Opening an existing key writes nothing.
  ASSERT_EQ(0, stat(store.file().c_str(), &st));
  // Differs from the first path in case alone; if it were taken for a new key, the file would have
  // to be written.
  Key again("software\\appdatalow\\vuvezored\\error report");
  struct stat after {};
  ASSERT_EQ(0, stat(store.file().c_str(), &after));
  // An unchanged inode number shows that no new file was put in the old one's place.
  EXPECT_EQ(st.st_ino, after.st_ino);
}

TEST(RegistryTest, HandEditsAreReadAndKept) {
  FreshStore store("reg-hand");
  // No key has been opened yet, so the store has made no folders, and the file has to be in place
  // before the first open.
  ASSERT_EQ(0, mkdir(store.home().c_str(), 0700));
  ASSERT_EQ(0, mkdir((store.home() + "/vuvezored").c_str(), 0700));
  ASSERT_TRUE(WriteFile(store.file(),
                        "# my notes\n"
                        "[Software\\Vuvezored]\r\n"
                        "  \"LOG_FLAG\" = \"t\"  \r\n"
                        "\"hexnum\"=dword:0x10\n"
                        "\"bin\"=hex:01, 02,ff\n"
                        "something I typed\n"
                        "; a comment\n"));
  Key key("Software\\Vuvezored");
  uint32_t type = 0;
  std::string bytes;
  ASSERT_EQ(kErrorSuccess, key.Get("LOG_FLAG", &type, &bytes));
  EXPECT_EQ("t", bytes);
  ASSERT_EQ(kErrorSuccess, key.Get("hexnum", &type, &bytes));
  EXPECT_EQ(kRegDword, type);
  // The 0x prefix is honoured on reading, so 0x10 is 16, although the store itself writes dwords
  // in decimal.
  EXPECT_EQ(Dword(16), bytes);
  ASSERT_EQ(kErrorSuccess, key.Get("bin", &type, &bytes));
  // A bare "hex:" without a number in brackets means type 3, and the blank after a comma is
  // skipped.
  EXPECT_EQ(3u, type);
  EXPECT_EQ("\x01\x02\xff", bytes);

  ASSERT_EQ(kErrorSuccess, key.Set("new", kRegSz, "1"));
  std::string text = ReadFile(store.file());
  // The write that adds "new" must carry over comments and even a line that cannot be parsed.
  for (const char* line : {"# my notes\n", "something I typed\n",
                           "; a comment\n", "\"new\"=\"1\"\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\nin\n" << text;
  }
  // A key removed by hand comes back at the next write through its handle.
  ASSERT_TRUE(WriteFile(store.file(), "# emptied\n"));
  ASSERT_EQ(kErrorSuccess, key.Set("again", kRegDword, Dword(1)));
  ASSERT_EQ(kErrorSuccess, key.Get("again", &type, &bytes));
  EXPECT_EQ(Dword(1), bytes);
}

// ---------------------------------------------------------------------------
// Several processes and threads.

ZR_CHILD_ROLE(registry_setter) {
  // Takes the key path, a name prefix and a count: "w3_" and 30 write w3_0 to w3_29 with the
  // values 0 to 29. The exit code tells the parent what failed: 2 for opening the key, 3 for a
  // write.
  RegistryKey key = nullptr;
  if (RegistryCreateKey(args.at(0).c_str(), &key) != kErrorSuccess) return 2;
  int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    std::string name = args.at(1) + std::to_string(i);
    uint32_t v = static_cast<uint32_t>(i);
    if (RegistrySetValue(key, name.c_str(), kRegDword,
                         reinterpret_cast<const uint8_t*>(&v), 4) != 0) {
      return 3;
    }
  }
  RegistryCloseKey(key);
  return 0;
}

TEST(RegistryProcessTest, ValuesLastAcrossProcesses) {
  FreshStore store("reg-persist");
  // The handle is opened before the child writes: every query reads again.
  Key key("Software\\Vuvezored\\Error Report");
  // A count of 1 writes the single value v0, holding 0; it is asked for below as "V0", so the
  // match across processes ignores case too.
  Child child = Child::Start("registry_setter",
                             {"Software\\Vuvezored\\Error Report", "v", "1"});
  ASSERT_EQ(0, child.Wait(30000));
  uint32_t type = 0;
  std::string bytes;
  ASSERT_EQ(kErrorSuccess, key.Get("V0", &type, &bytes));
  EXPECT_EQ(kRegDword, type);
  EXPECT_EQ(Dword(0), bytes);
}

TEST(RegistryProcessTest, ConcurrentWritersLoseNothing) {
  FreshStore store("reg-lost");
  constexpr int kWriters = 6;
  constexpr int kEach = 30;
  std::vector<Child> children;
  // The writers share one key, but the prefix keeps their names apart, so 180 values must remain.
  // A writer that saved the file from an outdated reading would drop another's value, and the loop
  // below would miss it.
  for (int i = 0; i < kWriters; ++i) {
    // Half of them also create the parent keys on the way.
    const char* path = i % 2 ? "Software\\Vuvezored\\Error Report"
                             : "software\\vuvezored\\error report";
    children.push_back(Child::Start(
        "registry_setter",
        {path, "w" + std::to_string(i) + "_", std::to_string(kEach)}));
  }
  // EXPECT rather than ASSERT, so that one failing child does not stop the wait for the others.
  for (Child& c : children) EXPECT_EQ(0, c.Wait(60000));
  Key key("Software\\Vuvezored\\Error Report");
  for (int i = 0; i < kWriters; ++i) {
    for (int j = 0; j < kEach; ++j) {
      std::string name = "w" + std::to_string(i) + "_" + std::to_string(j);
      uint32_t type = 0;
      std::string bytes;
      ASSERT_EQ(kErrorSuccess, key.Get(name.c_str(), &type, &bytes)) << name;
      EXPECT_EQ(Dword(static_cast<uint32_t>(j)), bytes) << name;
    }
  }
  // One block per key, however many writers made it, in the first spelling.
  std::string text = ReadFile(store.file());
  // Which spelling came first depends on the writer that won, so the text is folded before the
  // search.
  for (char& c : text) c = LowerAscii(c);
  for (const char* block : {"[software]\n", "[software\\vuvezored]\n",
                            "[software\\vuvezored\\error report]\n"}) {
    size_t first = text.find(block);
    EXPECT_NE(std::string::npos, first) << block;
    // Starts one past the first hit to look for a second block. If there was no first hit, npos +
    // 1 wraps to 0 and the whole text is searched again.
    EXPECT_EQ(std::string::npos, text.find(block, first + 1)) << block;
  }
}

TEST(RegistryThreadTest, ThreadsWriteAndReadOneStore) {
  FreshStore store("reg-threads");
  // Raised by the workers and read after the joins; an ASSERT inside a worker would leave just its
  // lambda, not the test.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; `failed` may be
    // shared by reference as it outlives them.
    threads.emplace_back([&, t] {
      // Odd and even threads spell the path differently but must reach the same key.
      Key key(t % 2 ? "A\\B" : "a\\b");
      for (int i = 0; i < 25; ++i) {
        std::string name = std::string("t")
                               .append(std::to_string(t))
                               .append("_")
                               .append(std::to_string(i));
        if (key.Set(name.c_str(), kRegSz, name) != kErrorSuccess) failed = true;
        uint32_t type = 0;
        std::string bytes;
        // Each thread reads its own value back at once, while the others are still writing.
        if (key.Get(name.c_str(), &type, &bytes) != kErrorSuccess ||
            bytes != name) {
          failed = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed);
  // A value can be there right after its own write and be lost to a later one by another thread,
  // so the 100 names are looked up again once all writing is over.
  Key key("A\\B");
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      std::string name = std::string("t")
                             .append(std::to_string(t))
                             .append("_")
                             .append(std::to_string(i));
      uint32_t type = 0;
      std::string bytes;
      EXPECT_EQ(kErrorSuccess, key.Get(name.c_str(), &type, &bytes)) << name;
    }
  }
}

}  // namespace
}  // namespace zaridere::platform
