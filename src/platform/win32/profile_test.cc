// SPDX-License-Identifier: MIT
// The several-key profile calls against the key-by-key services they stand
// for: the same file bytes after a write, the same values from a read.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "platform/win32/win.h"
#include "support/child.h"

namespace zaridere::platform {
namespace {

using Text = std::optional<std::string>;

// The leading byte 1 keeps this marker apart from the file text of every case. An empty string
// could not serve, since it would plant an empty file instead of none.
constexpr char kNoFile[] = "\x01no file";

// The letters run through A to Z and wrap after 26, starting at the seed: seed 7 gives "HIJ...",
// seed 3 gives "DEF...". Two seeds under 26 that differ therefore give texts of one length that
// differ at every position.
std::string Base64Like(size_t n, char seed) {
  std::string s(n, 'A');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('A' + (seed + i) % 26);
  return s;
}

// A session file of `items` items whose texts are `size` characters.
std::string SessionFile(int items, size_t size) {
  // Ten items of 5464 characters give 54,640 characters of text alone, which is how the last write
  // case gets its section past 32 KiB.
  std::string f = "[session info]\r\ndefault=1\r\n[svc]\r\nlinkcount=2\r\n";
  for (int i = 0; i < items; ++i) {
    const std::string key = "item" + std::to_string(i);
    f += key + "_length=" + std::to_string(size) + "\r\n" + key + "=" +
         Base64Like(size, static_cast<char>(i)) + "\r\n";
  }
  return f;
}

// One row is a starting file and a list of writes to one section. An entry whose value is nullopt
// reaches both writers as a null pointer, which deletes the key.
struct WriteCase {
  const char* name;
  std::string file;  // kNoFile: no file at first
  const char* section;
  std::vector<std::pair<Text, Text>> entries;
};

// Each case plants the same start in two files, writes one with a single WriteProfileStrings call
// and the other with one service call per key, then compares the files whole. The service is the
// reference, so no expected text is written down here.
TEST(WriteProfileStrings, LeavesTheBytesThatKeyByKeyWritesLeave) {
  // Holds what a rewrite could easily normalize: LF ends, a key above the first section, blank
  // lines, an indented hash line, blanks around '=' and a line without '='. One case changes k,
  // another writes the value it already has.
  const std::string lf_file =
      "top=1\n;lead comment\n\n[A]\n; comment in A\nk = v\n\n\n  # hash  \n"
      "noeq\n[B]\nx=1\n";
  // Section s comes twice and once more as S, and k has three lines. Which of them a write changes
  // is left to the service to show.
  const std::string dup_file =
      "[s]\r\nk=1\r\nk=2\r\n[s]\r\nk=3\r\nj=4\r\n[S]\r\nm=5\r\n";
  // Seed 7 differs from the seed 3 that SessionFile gives item3, so that case leaves item3_length
  // at 5464 and changes only the text.
  const std::string big_text = Base64Like(5464, 7);
  const std::vector<WriteCase> cases = {
      {"new file", kNoFile, "svc", {{"item_length", "4"}, {"item", "QUJD"}}},
      {"new keys",
       "[svc]\r\nlinkcount=1\r\n",
       "svc",
       {{"item_length", "4"}, {"item", "QUJD"}}},
      {"new section after others",
       "[other]\r\na=1\r\n",
       "svc",
       {{"item_length", "4"}, {"item", "QUJD"}}},
      {"replaced values",
       "[svc]\r\nlinkcount=1\r\nitem_length=4\r\nitem=QUJD\r\n[z]\r\nq=1\r\n",
       "svc",
       {{"item_length", "8"}, {"item", "QUJDQUJD"}}},
      {"one value unchanged",
       "[svc]\r\nitem_length=4\r\nitem=QUJD\r\n",
       "svc",
       {{"item_length", "4"}, {"item", "QkNE"}}},
      {"nothing changed in an LF file",
       "[svc]\nitem_length=4\nitem=QUJD\n\n",
       "svc",
       {{"item_length", "4"}, {"item", "QUJD"}}},
      {"changed in an LF file with comments", lf_file, "A", {{"k", "v2"}}},
      {"unchanged in an LF file with comments", lf_file, "A", {{"k", "v"}}},
      {"line without equals in the section",
       "[A]\r\nnoeq\r\nk=1\r\n",
       "a",
       {{"k", "2"}, {"j", "3"}}},
      {"comment in the section",
       "[svc]\r\n;item=x\r\nitem=y\r\n",
       "svc",
       {{"item_length", "1"}, {"item", "z"}}},
      {"duplicate sections and keys", dup_file, "s", {{"j", "Y"}, {"k", "9"}}},
      {"quoted value replaced",
       "[svc]\r\nitem=\"QUJD\"\r\n",
       "svc",
       {{"item", "QUJD"}}},
      {"comments and blank lines in other sections",
       "[a]\n;c\n\nx = 1\n\n[svc]\nitem=1\n",
       "svc",
       {{"item", "2"}}},
      {"spelling kept", "[SVC]\r\nITEM=old\r\n", "svc", {{"item", "new"}}},
      {"quoted and padded",
       "[ svc ]\r\n  item_length  =  4  \r\nitem=\"QUJD\"\r\n",
       "svc",
       {{"item_length", "5"}, {"item", "QUJDR"}}},
      {"key that is a comment", "[svc]\r\na=1\r\n", "svc", {{";x", "1"}}},
      {"delete", "[svc]\r\na=1\r\nb=2\r\n", "svc", {{"a", std::nullopt}}},
      {"leading blanks of a value", "[svc]\r\n", "svc", {{"k", "  v"}}},
      {"section over 32 KiB",
       SessionFile(10, 5464),
       "svc",
       {{"item3_length", "5464"}, {"item3", big_text}}},
  };
  const std::string dir = test::FreshDirectory("winprofile");
  int n = 0;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case its own pair of files, so nothing a previous case wrote
    // can show up in the next.
    const std::string ours = dir + "\\ours" + std::to_string(n) + ".ini";
    const std::string theirs = dir + "\\theirs" + std::to_string(n) + ".ini";
    ++n;
    if (c.file != kNoFile) {
      ASSERT_TRUE(test::WriteFile(ours, c.file));
      ASSERT_TRUE(test::WriteFile(theirs, c.file));
    }
    std::vector<ProfileEntry> entries;
    bool expected = true;
    // The entries keep raw pointers into the strings of the case, so the pair must be bound by
    // reference; pointers into a copy would dangle by the time WriteProfileStrings runs.
    for (const auto& [key, value] : c.entries) {
      entries.push_back(
          {key ? key->c_str() : nullptr, value ? value->c_str() : nullptr});
      // The service call stands left of && so that it runs for every key. With `expected` first,
      // one failure would skip the remaining writes and the two files would differ for that reason
      // alone.
      expected =
          WritePrivateProfileStringA(c.section, key ? key->c_str() : nullptr,
                                     value ? value->c_str() : nullptr,
                                     theirs.c_str()) != FALSE &&
          expected;
    }
    EXPECT_EQ(WriteProfileStrings(c.section, entries.data(), entries.size(),
                                  ours.c_str()),
              expected);
    EXPECT_EQ(test::ReadFile(ours), test::ReadFile(theirs));
  }
}

// Three sizes, three starting files and two ways of writing make 18 runs. Each is checked twice:
// the bytes against the wide service's file, and the value as read back through GetProfileStrings.
TEST(WriteProfileStrings, StoresValuesOfEverySizeAsTheWideServiceDoes) {
  // The narrow service stores nothing (or faults) above 32,766 characters;
  // every write path of the layer must store such values whole, with the
  // bytes the wide service leaves.
  const std::string dir = test::FreshDirectory("winprofile");
  struct Start {
    const char* name;
    std::string file;
  };
  const std::vector<Start> starts = {
      {"canonical", "[%session]\r\ntag=t\r\n[svc]\r\nlinkcount=1\r\n"},
      {"LF lines", "[svc]\nlinkcount = 1\n\n"},
      {"comment in the section", "[svc]\r\n;note\r\nlinkcount=1\r\n"},
  };
  int n = 0;
  // 32,767 is the first length above the narrow service's limit; the last size is 1,048,576.
  for (size_t size : {size_t{32767}, size_t{65536}, size_t{1} << 20}) {
    // The sizes give seeds 7, 16 and 22, so the texts begin with H, Q and W.
    const std::string value = Base64Like(size, static_cast<char>(size % 26));
    const std::string length = std::to_string(size);
    for (const Start& start : starts) {
      for (bool one_by_one : {false, true}) {
        SCOPED_TRACE(std::string(start.name) + ", " + length +
                     (one_by_one ? ", key by key" : ", together"));
        const std::string ours = dir + "\\o" + std::to_string(n) + ".ini";
        const std::string theirs = dir + "\\t" + std::to_string(n) + ".ini";
        ++n;
        ASSERT_TRUE(test::WriteFile(ours, start.file));
        ASSERT_TRUE(test::WriteFile(theirs, start.file));
        const ProfileEntry entries[2] = {{"item_length", length.c_str()},
                                         {"item", value.c_str()}};
        if (one_by_one) {
          EXPECT_TRUE(WriteProfileString("svc", entries[0].key,
                                         entries[0].value, ours.c_str()));
          EXPECT_TRUE(WriteProfileString("svc", entries[1].key,
                                         entries[1].value, ours.c_str()));
        } else {
          EXPECT_TRUE(WriteProfileStrings("svc", entries, 2, ours.c_str()));
        }
        // Copying char by char into wchar_t is exact only for ASCII. The value and the length are
        // letters and digits; the path has to be ASCII as well, or the wide call would name
        // another file.
        const std::wstring wide_value(value.begin(), value.end());
        const std::wstring wide_length(length.begin(), length.end());
        const std::wstring wide_file(theirs.begin(), theirs.end());
        ASSERT_TRUE(WritePrivateProfileStringW(
            L"svc", L"item_length", wide_length.c_str(), wide_file.c_str()));
        ASSERT_TRUE(WritePrivateProfileStringW(
            L"svc", L"item", wide_value.c_str(), wide_file.c_str()));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two files of up to a
        // megabyte.
        EXPECT_TRUE(test::ReadFile(ours) == test::ReadFile(theirs));
        char* got = nullptr;
        uint32_t got_length = 0;
        const char* key = "item";
        ASSERT_TRUE(
            GetProfileStrings("svc", &key, 1, &got, &got_length, ours.c_str()));
        // Must stop the test on null, because building a std::string from a null pointer below is
        // undefined.
        ASSERT_NE(got, nullptr);
        // The reported length leaves out the terminating null.
        EXPECT_EQ(got_length, size);
        EXPECT_TRUE(std::string(got) == value);
        Free(got);
      }
    }
  }
}

TEST(GetProfileStrings, SeesEveryChangeOfAFileItReadBefore) {
  // Changes of the same size, made at once by this layer and by others,
  // are never answered from what an earlier read kept.
  const std::string dir = test::FreshDirectory("winprofile");
  const std::string file = dir + "\\seen.ini";
  const char* key = "item";
  // Maps a null value to "(missing)" and copies the text before freeing it. The check is an EXPECT
  // because the ASSERT macros return without a value, which a lambda returning a string cannot do.
  auto read = [&] {
    char* value = nullptr;
    EXPECT_TRUE(
        GetProfileStrings("svc", &key, 1, &value, nullptr, file.c_str()));
    std::string text = value != nullptr ? value : "(missing)";
    Free(value);
    return text;
  };
  const ProfileEntry first{"item", "AAAA"};
  ASSERT_TRUE(WriteProfileStrings("svc", &first, 1, file.c_str()));
  EXPECT_EQ(read(), "AAAA");
  // This file and the next are both 18 bytes long and are written back to back, so size alone
  // cannot tell them apart and their timestamps may be too close to help.
  ASSERT_TRUE(test::WriteFile(file, "[svc]\r\nitem=BBBB\r\n"));
  EXPECT_EQ(read(), "BBBB");
  ASSERT_TRUE(test::WriteFile(file, "[svc]\r\nitem=CCCC\r\n"));
  EXPECT_EQ(read(), "CCCC");
  const ProfileEntry second{"item", "DDDD"};
  ASSERT_TRUE(WriteProfileStrings("svc", &second, 1, file.c_str()));
  EXPECT_EQ(read(), "DDDD");
  ASSERT_TRUE(WritePrivateProfileStringA("svc", "item", "EEEE", file.c_str()));
  EXPECT_EQ(read(), "EEEE");
  // Deletion counts as a change too: the read still succeeds, but gives a null value instead of
  // the last "EEEE".
  ASSERT_TRUE(DeleteFileA(file.c_str()));
  EXPECT_EQ(read(), "(missing)");
}

// Each case checks the reported result and also reads linkcount back, so a write that reports
// kChanged but still stores "3" is caught.
TEST(WriteProfileStringsIf, WritesOnlyOverWhatWasReadAndNeverMakesAFile) {
  const std::string dir = test::FreshDirectory("winprofile");
  const std::string file = dir + "\\c.svc";
  const std::string start = "[%session]\r\ntag=t1\r\n[svc]\r\nlinkcount=2\r\n";
  const ProfileEntry entry{"linkcount", "3"};
  struct Case {
    const char* what;
    ProfileExpectation expected[2];
    ConditionalWrite result;
  };
  // One mismatch is enough to refuse the write. In the second case the tag matches but linkcount
  // is 2, not 1; in the third, x is indeed absent but tag is t1 where no value was expected.
  const Case cases[] = {
      {"as read",
       {{"%session", "tag", "t1"}, {"svc", "linkcount", "2"}},
       ConditionalWrite::kWritten},
      {"count changed",
       {{"%session", "tag", "t1"}, {"svc", "linkcount", "1"}},
       ConditionalWrite::kChanged},
      {"expected missing",
       {{"%session", "tag", nullptr}, {"svc", "x", nullptr}},
       ConditionalWrite::kChanged},
  };
  for (const Case& c : cases) {
    // The start is planted anew each time because the first case leaves linkcount at 3.
    ASSERT_TRUE(test::WriteFile(file, start));
    EXPECT_EQ(
        WriteProfileStringsIf(c.expected, 2, "svc", &entry, 1, file.c_str()),
        c.result)
        << c.what;
    char* value = nullptr;
    const char* key = "linkcount";
    ASSERT_TRUE(
        GetProfileStrings("svc", &key, 1, &value, nullptr, file.c_str()));
    EXPECT_STREQ(value, c.result == ConditionalWrite::kWritten ? "3" : "2")
        << c.what;
    Free(value);
  }
  const std::string gone = dir + "\\gone.svc";
  // The expectation of no value would hold for a file that is not there, yet the result must be
  // kChanged: an absent file never qualifies for a conditional write.
  const ProfileExpectation none{"svc", "linkcount", nullptr};
  EXPECT_EQ(WriteProfileStringsIf(&none, 1, "svc", &entry, 1, gone.c_str()),
            ConditionalWrite::kChanged);
  EXPECT_FALSE(PathExists(gone.c_str()));
}

TEST(GetProfileStrings, GivesWhatKeyByKeyReadsGive) {
  const std::string dir = test::FreshDirectory("winprofile");
  const std::string long_value(9000, 'x');
  // A file with lines that need the service's own parse, and one that the
  // layer reads itself.
  const std::vector<std::string> files = {
      "[s]\r\nk=1\r\nK=2\r\n;c=3\r\nnoeq\r\nnoeq=4\r\nq=\"abc\"\r\n"
      "q1='abc\"\r\nq2=\"\r\nq3=\"\"\r\nempty=\r\n  pad  =  v  w  \r\n"
      "long=" +
          long_value + "\r\n[s]\r\nj=5\r\n[t]\r\nm=6\r\n",
      "[t]\nm=6\n[S]\nk=1\nK=2\nnoeq=4\nq=\"abc\"\nq1='abc\"\nq2=\"\n"
      "q3=\"\"\nempty=\n\nlong=" +
          long_value + "\n[s]\nj=5\n",
  };
  // Besides plain hits, the list has k and K in both spellings, a comment as key, a key with
  // blanks around it, m from section t only, one that is nowhere, and a null key.
  const std::vector<Text> keys = {"k",    "K",  ";c", "noeq",  "q",
                                  "q1",   "q2", "q3", "empty", " pad ",
                                  "long", "j",  "m",  "none",  std::nullopt};
  int n = 0;
  for (const std::string& contents : files) {
    SCOPED_TRACE("file " + std::to_string(n));
    const std::string file = dir + "\\read" + std::to_string(n++) + ".ini";
    ASSERT_TRUE(test::WriteFile(file, contents));
    std::vector<const char*> names;
    for (const Text& k : keys) names.push_back(k ? k->c_str() : nullptr);
    std::vector<char*> values(keys.size(), nullptr);
    // Filled with 77 so that a length left unset for a missing key shows up; it must be
    // overwritten with 0.
    std::vector<uint32_t> lengths(keys.size(), 77);
    ASSERT_TRUE(GetProfileStrings("s", names.data(), names.size(),
                                  values.data(), lengths.data(), file.c_str()));
    for (size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(keys[i] ? *keys[i] : "(null key)");
      Text expected;
      // A null key is not passed to the service, which would answer with the list of key names. It
      // is expected to give no value.
      if (keys[i]) {
        // 20,000 characters leave room for the 9000 of "long", so the service's answer is never
        // cut short.
        std::vector<char> buf(20000);
        // As the default, this marker separates an absent key from one with an empty value:
        // "empty=" must give a non-null empty string of length 0, "none" a null pointer.
        const char missing[] = "\x01missing";
        GetPrivateProfileStringA("s", keys[i]->c_str(), missing, buf.data(),
                                 static_cast<DWORD>(buf.size()), file.c_str());
        if (std::string(buf.data()) != missing) expected = buf.data();
      }
      if (expected) {
        ASSERT_NE(values[i], nullptr);
        EXPECT_EQ(std::string(values[i]), *expected);
        EXPECT_EQ(lengths[i], expected->size());
      } else {
        EXPECT_EQ(values[i], nullptr);
        EXPECT_EQ(lengths[i], 0u);
      }
      Free(values[i]);
    }
  }
}

TEST(GetProfileStrings, MissingFileOrSectionGivesNoValues) {
  const std::string dir = test::FreshDirectory("winprofile");
  const std::string file = dir + "\\some.ini";
  ASSERT_TRUE(test::WriteFile(file, "[a]\r\nk=1\r\n"));
  const char* keys[1] = {"k"};
  for (const std::string& f : {file, dir + "\\none.ini"}) {
    // The cast gives both list elements one type, without which the loop would not compile. A null
    // section is expected to give no value, like an unknown one.
    for (const char* section : {"b", static_cast<const char*>(nullptr)}) {
      // Starts as a non-null junk pointer, so the null check proves that the call stored null
      // itself.
      char* value = reinterpret_cast<char*>(1);
      uint32_t length = 5;
      EXPECT_TRUE(
          GetProfileStrings(section, keys, 1, &value, &length, f.c_str()));
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(length, 0u);
    }
  }
}

// A file of `size` bytes that starts with `text` and is a hole after it.
bool PlantSparse(const std::string& path, const std::string& text,
                 uint64_t size) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // The chain stops at the first failure. Moving the pointer to `size` and setting the end there
  // extends the file without writing the bytes between.
  bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote,
                      nullptr) &&
            wrote == text.size() &&
            SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  // CloseHandle comes first so that the handle is closed even when an earlier step failed.
  return CloseHandle(h) && ok;
}

// Gives 0 when the attributes can't be read, which equals none of the planted sizes, so a vanished
// file fails the comparison. The high half is widened before the shift, as shifting a 32-bit value
// by 32 is undefined.
uint64_t SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return 0;
  return (uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow;
}

// A file over the bound of its kind (a server file's, or a session file's)
// is damaged: it is neither read nor handed to the services, which would
// take it in whole, and a write leaves it as it is. One under its kind's
// bound is read.
TEST(ProfileFiles, OverTheBoundOfTheirKindAreNeitherReadNorWritten) {
  const std::string dir = test::FreshDirectory("winprofile");
  struct Case {
    const char* name;
    uint64_t size;
    bool damaged;
  };
  // The first and third files have the same 16,777,217 bytes and the same text, and only h0.svr is
  // damaged: the name decides which bound applies. The second is one byte over 3 GiB.
  const Case cases[] = {
      {"h0.svr", (uint64_t{16} << 20) + 1, true},
      {"session.svc", (uint64_t{3} << 30) + 1, true},
      {"sparse.svc", (uint64_t{16} << 20) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "\\" + c.name;
    ASSERT_TRUE(PlantSparse(file, "[svc]\r\nk=7\r\n", c.size));
    const ProfileKey key{"svc", "k"};
    char* value = nullptr;
    // Cleared so that the code checked below must come from this read and not from an earlier
    // call.
    SetLastError(0);
    EXPECT_EQ(GetProfileValues(&key, 1, &value, nullptr, file.c_str()),
              !c.damaged);
    Free(value);
    if (!c.damaged) {
      EXPECT_EQ(GetProfileInt("svc", "k", -1, file.c_str()), 7u);
      continue;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    EXPECT_EQ(value, nullptr);
    const char* keys[1] = {"k"};
    value = reinterpret_cast<char*>(1);
    // Unlike GetProfileValues, this call reports success for a damaged file and gives null values,
    // so its callers see the same as for a missing file.
    EXPECT_TRUE(
        GetProfileStrings("svc", keys, 1, &value, nullptr, file.c_str()));
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(GetProfileInt("svc", "k", -1, file.c_str()), uint32_t(-1));
    // No keys means an allocated list that starts with its terminator, not a null pointer, and the
    // caller still has to free it.
    char* names = GetProfileKeys("svc", file.c_str());
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names[0], '\0');
    Free(names);
    const ProfileEntry entry{"k", "w"};
    // Needed again because the failed read above already left ERROR_FILE_TOO_LARGE, which would
    // let a write that sets no error pass.
    SetLastError(0);
    EXPECT_FALSE(WriteProfileStrings("svc", &entry, 1, file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    EXPECT_EQ(SizeOf(file), c.size);
    EXPECT_TRUE(DeleteFileA(file.c_str()));
  }
}

// A file that the service reads otherwise than its own rewrite of it reads
// is read and rewritten through the model, which reads it as the rewrite
// does: blanks before a NUL are no part of a name, and a header that names
// no section is no line. The service would add a second "k" here and go on
// reading the first.
TEST(ProfileFiles, ThatTheServiceRewritesOtherwiseAreReadAsTheRewriteReads) {
  const std::string dir = test::FreshDirectory("winprofile");
  const std::string planted("[svc \0]\r\nk \0=1\r\nm=a \0b\r\n", 24);
  const std::string file = dir + "\\planted.svc";
  ASSERT_TRUE(test::WriteFile(file, planted));
  const char* keys[3] = {"k", "m", "none"};
  char* values[3] = {nullptr, nullptr, nullptr};
  uint32_t lengths[3] = {9, 9, 9};
  ASSERT_TRUE(GetProfileStrings("svc", keys, 3, values, lengths, file.c_str()));
  ASSERT_NE(values[0], nullptr);
  ASSERT_NE(values[1], nullptr);
  EXPECT_EQ(std::string("1"), values[0]);
  EXPECT_EQ(std::string("a"), values[1]);
  EXPECT_EQ(1u, lengths[1]);
  EXPECT_EQ(nullptr, values[2]);
  for (char* v : values) Free(v);
  char* names = GetProfileKeys("svc", file.c_str());
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(std::string("k\0m\0", 4), std::string(names, 4));
  EXPECT_EQ('\0', names[4]);
  Free(names);
  EXPECT_TRUE(WriteProfileString("svc", "k", "2", file.c_str()));
  EXPECT_EQ("[svc]\r\nk=2\r\nm=a\r\n", test::ReadFile(file));
  ASSERT_TRUE(test::WriteFile(file, planted));
  EXPECT_TRUE(WriteProfileString("svc", "m", nullptr, file.c_str()));
  EXPECT_EQ("[svc]\r\nk=1\r\n", test::ReadFile(file));

  ASSERT_TRUE(test::WriteFile(file, "[svc]\r\nk=1\r\n[ ]\r\nj=2\r\n"));
  const char* j = "j";
  char* value = nullptr;
  ASSERT_TRUE(GetProfileStrings("svc", &j, 1, &value, nullptr, file.c_str()));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string("2"), value);
  Free(value);
  EXPECT_TRUE(WriteProfileString("svc", "j", "3", file.c_str()));
  EXPECT_EQ("[svc]\r\nk=1\r\nj=3\r\n", test::ReadFile(file));
}

}  // namespace
}  // namespace zaridere::platform
