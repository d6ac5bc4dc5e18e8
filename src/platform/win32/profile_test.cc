// SPDX-License-Identifier: MIT
// The several-key profile calls against the key-by-key services they stand
// for: the same file bytes after a write, the same values from a read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "platform/win32/win.h"
#include "support/child.h"

namespace zaridere::platform {
namespace {

using Text = std::optional<std::string>;

constexpr char kNoFile[] = "\x01no file";

std::string Base64Like(size_t n, char seed) {
  std::string s(n, 'A');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('A' + (seed + i) % 26);
  return s;
}

// A session file of `items` items whose texts are `size` characters.
std::string SessionFile(int items, size_t size) {
  std::string f = "[session info]\r\ndefault=1\r\n[svc]\r\nlinkcount=2\r\n";
  for (int i = 0; i < items; ++i) {
    const std::string key = "item" + std::to_string(i);
    f += key + "_length=" + std::to_string(size) + "\r\n" + key + "=" +
         Base64Like(size, static_cast<char>(i)) + "\r\n";
  }
  return f;
}

struct WriteCase {
  const char* name;
  std::string file;  // kNoFile: no file at first
  const char* section;
  std::vector<std::pair<Text, Text>> entries;
};

TEST(WriteProfileStrings, LeavesTheBytesThatKeyByKeyWritesLeave) {
  const std::string lf_file =
      "top=1\n;lead comment\n\n[A]\n; comment in A\nk = v\n\n\n  # hash  \n"
      "noeq\n[B]\nx=1\n";
  const std::string dup_file =
      "[s]\r\nk=1\r\nk=2\r\n[s]\r\nk=3\r\nj=4\r\n[S]\r\nm=5\r\n";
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
    const std::string ours = dir + "\\ours" + std::to_string(n) + ".ini";
    const std::string theirs = dir + "\\theirs" + std::to_string(n) + ".ini";
    ++n;
    if (c.file != kNoFile) {
      ASSERT_TRUE(test::WriteFile(ours, c.file));
      ASSERT_TRUE(test::WriteFile(theirs, c.file));
    }
    std::vector<ProfileEntry> entries;
    bool expected = true;
    for (const auto& [key, value] : c.entries) {
      entries.push_back(
          {key ? key->c_str() : nullptr, value ? value->c_str() : nullptr});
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

TEST(WriteProfileStrings, RefusesAnOverlongValueAndWritesNothing) {
  const std::string dir = test::FreshDirectory("winprofile");
  const std::string file = dir + "\\long.ini";
  const std::string before = "[svc]\r\nitem=QUJD\r\n";
  ASSERT_TRUE(test::WriteFile(file, before));
  const std::string longest(32766, 'Q');
  const std::string too_long(32767, 'Q');
  const ProfileEntry refused[2] = {{"item_length", "32767"},
                                   {"item", too_long.c_str()}};
  EXPECT_FALSE(WriteProfileStrings("svc", refused, 2, file.c_str()));
  EXPECT_EQ(test::ReadFile(file), before);
  const ProfileEntry fits[1] = {{"item", longest.c_str()}};
  EXPECT_TRUE(WriteProfileStrings("svc", fits, 1, file.c_str()));
  char* value = nullptr;
  const char* key = "item";
  ASSERT_TRUE(GetProfileStrings("svc", &key, 1, &value, nullptr, file.c_str()));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value), longest);
  Free(value);
}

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
    std::vector<uint32_t> lengths(keys.size(), 77);
    ASSERT_TRUE(GetProfileStrings("s", names.data(), names.size(),
                                  values.data(), lengths.data(), file.c_str()));
    for (size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(keys[i] ? *keys[i] : "(null key)");
      Text expected;
      if (keys[i]) {
        std::vector<char> buf(20000);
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
    for (const char* section : {"b", static_cast<const char*>(nullptr)}) {
      char* value = reinterpret_cast<char*>(1);
      uint32_t length = 5;
      EXPECT_TRUE(
          GetProfileStrings(section, keys, 1, &value, &length, f.c_str()));
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(length, 0u);
    }
  }
}

}  // namespace
}  // namespace zaridere::platform
