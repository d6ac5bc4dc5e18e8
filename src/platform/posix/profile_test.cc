// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "platform/posix/atomic_file.h"
#include "support/child.h"
#include "support/signals.h"
#include "support/tidy_and_messy.h"

namespace zaridere::platform {
namespace {

using test::Child;
using test::FreshDirectory;
using test::ReadFile;
using test::WriteFile;

// ---------------------------------------------------------------------------
// The behaviour of the Windows profile services that callers and people
// editing the files can see, as one table. Where this layer differs on
// purpose (refused writes, no off-by-one for quoted values), the row says so.

using Text = std::optional<std::string>;
constexpr std::nullopt_t kNull = std::nullopt;
constexpr char kNoFile[] = "\x01no file";

enum class Op { kWrite, kGet, kInt, kFile };

struct Step {
  Op op;
  Text section;
  Text key;
  Text value;  // the value of a write, the default of a read
  uint32_t size = 1024;
  bool ok = true;      // a write's answer
  std::string expect;  // a read's bytes, or the file's bytes for kFile
  int64_t ret = -1;    // a read's answer; -1: expect's length
};

Step W(Text s, Text k, Text v, bool ok = true) {
  return {Op::kWrite, std::move(s), std::move(k), std::move(v), 0, ok, {}, -1};
}
Step G(Text s, Text k, Text def, std::string expect, uint32_t size = 1024,
       int64_t ret = -1) {
  return {Op::kGet, std::move(s), std::move(k),      std::move(def),
          size,     true,         std::move(expect), ret};
}
Step I(Text s, Text k, int32_t def, uint32_t expect) {
  return {Op::kInt, std::move(s), std::move(k), std::to_string(def),
          0,        true,         {},           expect};
}
Step File(std::string bytes) {
  return {Op::kFile, kNull, kNull, kNull, 0, true, std::move(bytes)};
}

struct Case {
  const char* name;
  Text before;  // the file's bytes before the steps; kNull: no file
  std::vector<Step> steps;
  bool missing_folder = false;  // the file lies in a folder that is missing
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* C(const Text& t) { return t ? t->c_str() : nullptr; }

std::string HighBytes() {
  std::string s;
  for (int c = 0x80; c <= 0xFF; ++c) s.push_back(static_cast<char>(c));
  return s;
}

const char kDuplicates[] =
    "[s]\r\nk=1\r\nk=2\r\n[s]\r\nk=3\r\nj=4\r\n[S]\r\nm=5\r\n";
const char kHandWritten[] =
    "top=1\n;lead comment\n\n[A]\n; comment in A\nk = v\n\n\n  # hash  \n"
    "noeq\n[B]\nx=1\n";

std::vector<Case> Cases() {
  std::string high = HighBytes();
  std::string high_key = "k\x80\x81\x8D\x8F\x90\x9D\xA0\xFF";
  std::string long_value(32766, 'v');
  std::string raw_value(100000, 'r');
  return {
      {"CreateThenReplace",
       kNull,
       {W("Sec", "Key", "v1"), File("[Sec]\r\nKey=v1\r\n"),
        G("SEC", "KEY", "", "v1"), W("SEC", "KEY", "v2"),
        File("[Sec]\r\nKey=v2\r\n")}},
      {"CaseIsAsciiOnly",
       "[S\xC4]\r\nk\xC4=1",
       {G("S\xE4", "k\xE4", "d", "d"), G("s\xC4", "K\xC4", "d", "1")}},
      {"NamesAndValuesTrimmed",
       "[  Sp  ]\r\n   key one   =   value  two   \r\n",
       {G("  Sp  ", "  key one  ", "", "value  two")}},
      {"LeadingBlanksCutOnWrite",
       kNull,
       {W("  W  ", "  key  ", "  val  "), File("[W  ]\r\nkey  =val  \r\n"),
        G("W", "key", "", "val"), W("w", "more", "1"),
        File("[W]\r\nkey=val\r\nmore=1\r\n")}},
      {"OneOuterPairOfQuotes",
       "[q]\r\na=\"abc\"\r\nb='abc'\r\nc=\"a\"b\"\r\nd=\"\"\r\ne=\"\r\n"
       "f='abc\"\r\ng=abc\"\r\n",
       {G("q", "a", "", "abc"), G("q", "b", "", "abc"), G("q", "c", "", "a\"b"),
        G("q", "d", "x", ""), G("q", "e", "", "\""), G("q", "f", "", "'abc\""),
        G("q", "g", "", "abc\"")}},
      {"Defaults",
       "[q]\r\n",
       {G("q", "no", "\"dq\"", "dq"), G("q", "no", "dflt   ", "dflt"),
        G("q", "no", "   dflt", "   dflt"), G("q", "no", kNull, "")}},
      {"EqualsInValue",
       kNull,
       {W("e", "k", "a=b=c"), G("e", "k", "", "a=b=c")}},
      {"EqualsInKey_WriteRefused_HandWrittenLineSplitsAtFirst",
       "[e]\r\nx=y=v\r\n",
       {W("e", "x=y", "v", false), G("e", "x=y", "d", "d"),
        G("e", "x", "", "y=v"), File("[e]\r\nx=y=v\r\n")}},
      {"KeyThatWouldBeAHeader_Refused",
       "[e]\r\n[in]=v\r\n",
       {W("e", "[in]", "w", false), W("e", "  [in", "w", false),
        G("e", "[in]", "d", "d"), File("[e]\r\n[in]=v\r\n")}},
      {"BracketInSection_Refused_LastBracketRule",
       "[a]b]\r\nk=v\r\n[s]tail\r\nx=1\r\n[t\r\ny=2\r\n",
       {W("a]b", "k", "w", false), G("a]b", "k", "", "v"), G("s", "x", "", "1"),
        G("s", "y", "", "2"), G("s", "[t", "d", "d")}},
      {"CommentsAreFoundByKey_WriteRefused",
       "[s]\r\n;c=3\r\nk=1\r\n",
       {G("s", ";c", "", "3"), G("s", kNull, "d", "d"), G(kNull, "k", "d", "d"),
        W("s", ";c", "4", false)}},
      {"LineBreaks_Refused_CrEndsALineOnRead",
       "[n]\r\nk=x\ry\r\n",
       {W("n", "k", "line1\nline2", false), W("n", "k", "a\rb", false),
        W("n\n[x]", "k", "v", false), W("n", "k\nz", "v", false),
        G("n", "k", "", "x"), G("n", "y", "d", "d"),
        File("[n]\r\nk=x\ry\r\n")}},
      {"FirstSectionAndKeyWin",
       kDuplicates,
       {G("s", "k", "", "1"), G("s", "j", "d", "d"), G("s", "m", "d", "d")}},
      {"WritesTouchTheFirstOnly",
       kDuplicates,
       {W("s", "j", "Y"),
        File("[s]\r\nk=1\r\nk=2\r\nj=Y\r\n[s]\r\nk=3\r\nj=4\r\n[S]\r\nm=5\r\n"),
        W("s", "k", kNull),
        File("[s]\r\nk=2\r\nj=Y\r\n[s]\r\nk=3\r\nj=4\r\n[S]\r\nm=5\r\n"),
        W("s", kNull, kNull), File("[s]\r\nk=3\r\nj=4\r\n[S]\r\nm=5\r\n")}},
      {"Truncation",
       "[t]\r\nk=abcdef\r\n",
       {G("t", "k", "", "abcdef", 7), G("t", "k", "", "abcde", 6),
        G("t", "k", "", "abc", 4), G("t", "k", "", "a", 2),
        G("t", "k", "", "", 1), G("t", "k", "", "", 0),
        G("t", "no", "default", "def", 4)}},
      {"EmptyValueAndBareLine",
       "[t]\r\nempty=\r\nnoeq\r\n",
       {G("t", "empty", "d", ""), G("t", "noeq", "d", "d"),
        I("t", "noeq", 77, 77)}},
      // The quotes are dropped before the value is cut to the buffer, so a
      // buffer one byte short of the quoted value still takes all of it.
      {"QuotedValueTruncation",
       "[t]\r\nq=\"abcdef\"\r\n",
       {G("t", "q", "", "abcdef", 8), G("t", "q", "", "abcdef", 7),
        G("t", "q", "", "abcde", 6)}},
      {"DeletingFromAMissingFileCreatesNothing",
       kNull,
       {W("a", "k", kNull), W("a", kNull, kNull), File(kNoFile)}},
      {"NullSection", kNull, {W(kNull, "k", "v", false), File(kNoFile)}},
      {"EmptyValue", kNull, {W("a", "k", ""), File("[a]\r\nk=\r\n")}},
      {"DeletedKeysLeaveTheHeader",
       "[a]\r\nk=1\r\nk2=2\r\n[b]\r\nk=v\r\n",
       {W("a", "k", kNull), W("a", "k2", kNull), File("[a]\r\n[b]\r\nk=v\r\n"),
        W("b", kNull, "ignored"), File("[a]\r\n")}},
      {"MissingFolder",
       kNull,
       {W("a", "k", "v", false), G("a", "k", "d", "d")},
       true},
      {"LfFileRewrittenAsCrlfOnlyWhenChanged",
       kHandWritten,
       {W("A", "k", "v"), File(kHandWritten), W("A", "k", "v2"),
        File("top=1\r\n;lead comment\r\n[A]\r\n; comment in A\r\nk=v2\r\n"
             "# hash\r\nnoeq\r\n[B]\r\nx=1\r\n")}},
      {"SectionBeforeTheFirstHeaderIsNamedEmpty",
       std::string(kHandWritten),
       {G("", "top", "", "1"), G("  ", "TOP", "", "1")}},
      {"HighBytesRoundTrip",
       kNull,
       {W("h", high_key, high), G("h", high_key, "", high)}},
      {"LongValues",
       kNull,
       {W("l", "k", long_value), G("l", "k", "", long_value, 40000),
        W("l", "r", raw_value), G("l", "r", "", raw_value, 200000),
        G("l", "r", "", raw_value.substr(0, 49999), 50000)}},
      {"AddedKeyGoesToTheEndOfItsSection",
       "[a]\r\nx=1\r\n;note\r\n[b]\r\ny=2\r\n",
       {W("A", "z", "3"), W("c", "w", "4"),
        File("[a]\r\nx=1\r\n;note\r\nz=3\r\n[b]\r\ny=2\r\n[c]\r\nw=4\r\n")}},
      {"SectionBeforeTheFirstHeader",
       "[a]\r\nx=1\r\n",
       {W("", "k", "v"), File("k=v\r\n[a]\r\nx=1\r\n"), G("  ", "K", "", "v"),
        W("", kNull, kNull), File("[a]\r\nx=1\r\n")}},
      {"BareLineGetsAValue",
       "[a]\r\nnoeq\r\n",
       {W("a", "NOEQ", "1"), File("[a]\r\nnoeq=1\r\n"), I("a", "noeq", 0, 1)}},
      {"EveryLineIsRewrittenInTheServicesForm",
       "[a]\n  x = 1  \n; a = comment\n[b]\ny=2\n",
       {W("b", "y", "3"), File("[a]\r\nx=1\r\n; a=comment\r\n[b]\r\ny=3\r\n"),
        G("a", "x", "", "1")}},
  };
}

class ProfileFactsTest : public testing::TestWithParam<Case> {};

TEST_P(ProfileFactsTest, BehavesAsTheWindowsServices) {
  const Case& c = GetParam();
  std::string dir = FreshDirectory("profile-facts");
  if (c.missing_folder) dir += "/no_such_dir";
  std::string path = dir + "/x.ini";
  if (c.before) {
    ASSERT_TRUE(WriteFile(path, *c.before));
  }
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::kWrite:
        EXPECT_EQ(s.ok, WriteProfileString(C(s.section), C(s.key), C(s.value),
                                           path.c_str()));
        break;
      case Op::kGet: {
        std::vector<char> buf(s.size + 16, 'X');
        uint32_t n = GetProfileString(C(s.section), C(s.key), C(s.value),
                                      buf.data(), s.size, path.c_str());
        int64_t ret =
            s.ret >= 0 ? s.ret : static_cast<int64_t>(s.expect.size());
        EXPECT_EQ(ret, n);
        if (s.size == 0) {
          EXPECT_EQ('X', buf[0]) << "size 0 must leave the buffer untouched";
          break;
        }
        // Lists hold NULs of their own; texts end in one.
        std::string want = s.expect;
        if (s.ret < 0) want.push_back('\0');
        EXPECT_EQ(want, std::string(buf.data(), want.size()));
        EXPECT_EQ('X', buf[s.size]) << "wrote past the buffer";
        break;
      }
      case Op::kInt:
        EXPECT_EQ(static_cast<uint32_t>(s.ret),
                  GetProfileInt(C(s.section), C(s.key), std::stoi(*s.value),
                                path.c_str()));
        break;
      case Op::kFile:
        if (s.expect == kNoFile) {
          EXPECT_FALSE(PathExists(path.c_str()));
        } else {
          EXPECT_EQ(s.expect, ReadFile(path));
        }
        break;
    }
  }
  if (c.missing_folder) {
    EXPECT_FALSE(PathExists(dir.c_str()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileFactsTest, testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// Integers with the default 77.
TEST(ProfileIntTest, ParsesLikeTheWindowsServices) {
  struct Row {
    const char* stored;  // null: the key is missing
    uint32_t expect;
  };
  const Row rows[] = {
      {"12abc", 12},
      {" 7", 7},
      {"-3", 4294967293u},
      {"0x10", 16},
      {"0x1F", 31},
      {"0X1f", 0},
      {"", 77},
      {"2147483648", 2147483648u},
      {"4294967297", 1},
      {"99999999999", 1215752191u},
      {"-2147483649", 2147483647u},
      {"+5", 5},
      {"010", 10},
      {"0o17", 15},
      {"0b101", 5},
      {"abc", 0},
      {"- 5", 0},
      {"\"12\"", 12},
      {"12 34", 12},
      {"0000000000000000000000000000000042", 0},  // 29 characters are read
      {"0000000000000000000000000042", 42},
      {nullptr, 77},
  };
  std::string path = FreshDirectory("profile-int") + "/i.ini";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored ? row.stored : "(missing)");
    ASSERT_TRUE(WriteProfileString("i", "v", row.stored, path.c_str()));
    EXPECT_EQ(row.expect, GetProfileInt("i", "v", 77, path.c_str()));
  }
  EXPECT_EQ(77u, GetProfileInt("i", "v", 77, "/nonexistent/dir/i.ini"));
}

// ---------------------------------------------------------------------------
// Beyond the Windows services: several keys as one update, files of many MiB,
// file modes, refused batches.

TEST(ProfileBatchTest, WritesAndReadsSeveralKeysTogether) {
  std::string path = FreshDirectory("profile-batch") + "/b.ini";
  ProfileEntry entries[] = {
      {"item_length", "3"}, {"item", "abc"}, {"gone", nullptr}};
  ASSERT_TRUE(WriteProfileStrings("svc", entries, 3, path.c_str()));
  EXPECT_EQ("[svc]\r\nitem_length=3\r\nitem=abc\r\n", ReadFile(path));

  const char* keys[] = {"ITEM", "missing", "item_length", nullptr};
  char* values[4];
  uint32_t lengths[4];
  ASSERT_TRUE(GetProfileStrings("svc", keys, 4, values, lengths, path.c_str()));
  ASSERT_NE(nullptr, values[0]);
  EXPECT_STREQ("abc", values[0]);
  EXPECT_EQ(3u, lengths[0]);
  EXPECT_EQ(nullptr, values[1]);
  EXPECT_EQ(0u, lengths[1]);
  EXPECT_STREQ("3", values[2]);
  EXPECT_EQ(nullptr, values[3]);
  for (char* v : values) Free(v);

  // One refused entry refuses the whole batch.
  ProfileEntry bad[] = {{"item", "new"}, {"k=v", "x"}};
  EXPECT_FALSE(WriteProfileStrings("svc", bad, 2, path.c_str()));
  EXPECT_EQ("[svc]\r\nitem_length=3\r\nitem=abc\r\n", ReadFile(path));

  // A missing file reads as all missing.
  ASSERT_TRUE(GetProfileStrings("svc", keys, 4, values, nullptr,
                                (path + ".none").c_str()));
  for (char* v : values) EXPECT_EQ(nullptr, v);
}

TEST(ProfileBatchTest, ConditionalWritesHappenOnlyOverWhatWasRead) {
  std::string path = FreshDirectory("profile-cas") + "/c.svc";
  const std::string start = "[%session]\r\ntag=t1\r\n[svc]\r\nlinkcount=2\r\n";
  struct Case {
    const char* what;
    ProfileExpectation expected[2];
    ConditionalWrite result;
  };
  const Case cases[] = {
      {"both as read",
       {{"%session", "tag", "t1"}, {"svc", "linkcount", "2"}},
       ConditionalWrite::kWritten},
      {"names compare without case",
       {{"%SESSION", " Tag ", "t1"}, {"SVC", "LINKCOUNT", "2"}},
       ConditionalWrite::kWritten},
      {"count changed",
       {{"%session", "tag", "t1"}, {"svc", "linkcount", "1"}},
       ConditionalWrite::kChanged},
      {"another tag",
       {{"%session", "tag", "t2"}, {"svc", "linkcount", "2"}},
       ConditionalWrite::kChanged},
      {"a key expected missing is there",
       {{"%session", "tag", nullptr}, {"svc", "linkcount", "2"}},
       ConditionalWrite::kChanged},
      {"a key expected there is missing",
       {{"%session", "other", "t1"}, {"svc", "linkcount", "2"}},
       ConditionalWrite::kChanged},
      {"missing as expected",
       {{"%session", "other", nullptr}, {"svc", nullptr, nullptr}},
       ConditionalWrite::kWritten},
  };
  const ProfileEntry entry{"linkcount", "3"};
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(path, start));
    EXPECT_EQ(c.result, WriteProfileStringsIf(c.expected, 2, "svc", &entry, 1,
                                              path.c_str()))
        << c.what;
    EXPECT_EQ(c.result == ConditionalWrite::kWritten
                  ? "[%session]\r\ntag=t1\r\n[svc]\r\nlinkcount=3\r\n"
                  : start,
              ReadFile(path))
        << c.what;
  }
  // A file that is gone is never made again, nor one whose folder is gone.
  const ProfileExpectation none{"svc", "linkcount", nullptr};
  std::string gone = path + ".gone";
  EXPECT_EQ(ConditionalWrite::kChanged,
            WriteProfileStringsIf(&none, 1, "svc", &entry, 1, gone.c_str()));
  EXPECT_FALSE(PathExists(gone.c_str()));
  std::string no_folder = path + ".none/c.svc";
  EXPECT_EQ(
      ConditionalWrite::kChanged,
      WriteProfileStringsIf(&none, 1, "svc", &entry, 1, no_folder.c_str()));
  // Refused as WriteProfileString refuses.
  const ProfileEntry bad{"k=v", "x"};
  EXPECT_EQ(ConditionalWrite::kFailed,
            WriteProfileStringsIf(&none, 1, "svc", &bad, 1, path.c_str()));
}

TEST(ProfileBatchTest, ValuesOfManyMegabytes) {
  std::string path = FreshDirectory("profile-big") + "/big.svc";
  // A 16 MiB item is stored as one base64 value of about 22 MiB.
  std::string big(22u << 20, 'Q');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = 'a' + i % 26;
  std::string length = std::to_string(big.size());
  ProfileEntry entries[] = {{"item_length", length.c_str()},
                            {"item", big.c_str()}};
  ASSERT_TRUE(WriteProfileStrings("svc", entries, 2, path.c_str()));
  ASSERT_TRUE(WriteProfileString("svc", "linkcount", "1", path.c_str()));

  const char* keys[] = {"item_length", "item"};
  char* values[2];
  uint32_t lengths[2];
  ASSERT_TRUE(GetProfileStrings("svc", keys, 2, values, lengths, path.c_str()));
  ASSERT_NE(nullptr, values[1]);
  EXPECT_EQ(length, values[0]);
  EXPECT_EQ(big.size(), lengths[1]);
  EXPECT_TRUE(std::string_view(values[1], lengths[1]) == big);
  Free(values[0]);
  Free(values[1]);
  EXPECT_EQ(1u, GetProfileInt("svc", "linkcount", 0, path.c_str()));
}

TEST(ProfileFileTest, FilesAreOwnerOnlyAndNoTemporaryFileRemains) {
  std::string dir = FreshDirectory("profile-mode");
  std::string path = dir + "/m.ini";
  ASSERT_TRUE(WriteFile(path, "[a]\r\n"));
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteProfileString("a", "k", "v", path.c_str()));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(nullptr, d);
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".", "..", ".zaridere.lock", "m.ini"}),
            names);
}

// A file as this layer writes it and a messy spelling of the same lines (LF
// or CR ends, blank lines, blanks around lines) must give the same bytes
// after any write that changes something: the second is rewritten whole, the
// first has only its changed line spliced in.
TEST(ProfileRewriteTest, EditsOfTidyAndMessyFilesAgree) {
  std::mt19937 rng(2024);
  auto pick = [&](std::initializer_list<const char*> options) {
    return options.begin()[rng() % options.size()];
  };
  std::string dir = FreshDirectory("profile-diff");
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    test::TidyAndMessy texts = test::RandomTidyAndMessy(rng);
    std::string& tidy = texts.tidy;
    std::string& messy = texts.messy;
    std::string a = dir + "/tidy.ini";
    std::string b = dir + "/messy.ini";
    ASSERT_TRUE(WriteFile(a, tidy));
    ASSERT_TRUE(WriteFile(b, messy));
    for (int op = 0; op < 3; ++op) {
      const char* section = pick({"a", "A", "b", "c", "", "new"});
      const char* key = pick({"k", "K", "x", "k2", "fresh", nullptr});
      const char* value = pick({"1", "v2", "  lead", "", nullptr});
      ASSERT_TRUE(WriteProfileString(section, key, value, a.c_str()));
      ASSERT_TRUE(WriteProfileString(section, key, value, b.c_str()));
      std::string after_a = ReadFile(a);
      std::string after_b = ReadFile(b);
      if (after_b == messy) {
        // Nothing changed in the messy file: nothing may change in the tidy
        // one either.
        ASSERT_EQ(tidy, after_a);
      } else {
        ASSERT_EQ(after_a, after_b) << "messy was:\n" << messy;
      }
      tidy = after_a;
      messy = after_b;
    }
  }
}

// ---------------------------------------------------------------------------
// Several processes at once.

std::string KeyName(int i) {
  return std::string("k").append(std::to_string(i));
}

// A 1000-key file whose every rewrite sets gen, first and last together and
// whose final line is always "zend=1": a file cut short would lack it.
void WriteBigFile(const std::string& path) {
  std::string bytes = "[big]\r\ngen=0\r\nfirst=0\r\n";
  for (int i = 0; i < 1000; ++i) {
    bytes += KeyName(i) + "=" + std::string(150, 'a' + i % 26) + "\r\n";
  }
  bytes += "last=0\r\nzend=1\r\n";
  ASSERT_TRUE(WriteFile(path, bytes));
}

ZR_CHILD_ROLE(profile_rewriter) {
  const std::string& path = args.at(0);
  const std::string ready = args.at(1);
  long long ms = std::stoll(args.at(2));  // 0: until killed
  long long until = test::MonotonicMs() + ms;
  for (int gen = 1; ms == 0 || test::MonotonicMs() < until; ++gen) {
    std::string g = std::to_string(gen);
    ProfileEntry entries[] = {
        {"gen", g.c_str()}, {"first", g.c_str()}, {"last", g.c_str()}};
    if (!WriteProfileStrings("big", entries, 3, path.c_str())) return 3;
    if (gen == 1) WriteFile(ready, "1");
  }
  return 0;
}

// Checks that the file is one whole version: every key there and the three
// generation keys equal. Answers an empty text or what is wrong.
std::string CheckWhole(const std::string& path) {
  const char* keys[] = {"gen", "first", "last", "zend", "k0", "k999"};
  char* values[6];
  if (!GetProfileStrings("big", keys, 6, values, nullptr, path.c_str())) {
    return "read failed";
  }
  std::string problem;
  for (int i = 0; i < 6 && problem.empty(); ++i) {
    if (values[i] == nullptr) problem = std::string("missing ") + keys[i];
  }
  if (problem.empty() && (std::strcmp(values[0], values[1]) != 0 ||
                          std::strcmp(values[0], values[2]) != 0)) {
    problem =
        std::string("torn: ") + values[0] + " " + values[1] + " " + values[2];
  }
  for (char* v : values) Free(v);
  return problem;
}

TEST(ProfileProcessTest, WritersKilledMidRewriteLeaveWholeFiles) {
  std::string dir = FreshDirectory("profile-kill");
  std::string path = dir + "/big.ini";
  WriteBigFile(path);
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    std::string ready = dir + "/ready" + std::to_string(round);
    Child writer = Child::Start("profile_rewriter", {path, ready, "0"});
    ASSERT_TRUE(writer.valid());
    long long deadline =
        test::MonotonicMs() + 10000 * test::TimeoutMultiplier();
    while (!PathExists(ready.c_str()) && test::MonotonicMs() < deadline) {
      test::SleepMs(1);
    }
    ASSERT_TRUE(PathExists(ready.c_str()));
    usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    writer.Kill();
    ASSERT_EQ("", CheckWhole(path)) << "round " << round;
    // The dead writer's lock went with it; its leftover temporary file, if
    // any, is reused.
    ASSERT_TRUE(WriteProfileString("big", "k5", "after", path.c_str()));
    ASSERT_EQ("", CheckWhole(path));
  }
  int temps = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    temps += std::strstr(e->d_name, "zrtmp") != nullptr;
  closedir(d);
  EXPECT_LE(temps, 1);
}

ZR_CHILD_ROLE(profile_key_writer) {
  const std::string& path = args.at(0);
  const std::string& id = args.at(1);
  for (int j = 0; j < 40; ++j) {
    std::string key = "w" + id + "_" + std::to_string(j);
    std::string value = "v" + id + "." + std::to_string(j);
    if (j % 4 == 3) {
      // Every fourth one also as part of a batch.
      std::string k2 = key + "b";
      ProfileEntry entries[] = {{key.c_str(), value.c_str()},
                                {k2.c_str(), value.c_str()}};
      if (!WriteProfileStrings("s", entries, 2, path.c_str())) return 3;
    } else if (!WriteProfileString("s", key.c_str(), value.c_str(),
                                   path.c_str())) {
      return 3;
    }
  }
  return 0;
}

TEST(ProfileProcessTest, ConcurrentWritersOfDifferentKeysLoseNone) {
  std::string path = FreshDirectory("profile-lost") + "/shared.svc";
  constexpr int kWriters = 8;
  std::vector<Child> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(
        Child::Start("profile_key_writer", {path, std::to_string(i)}));
  }
  for (Child& c : writers) EXPECT_EQ(0, c.Wait(60000));
  for (int i = 0; i < kWriters; ++i) {
    for (int j = 0; j < 40; ++j) {
      std::string key = std::string("w")
                            .append(std::to_string(i))
                            .append("_")
                            .append(std::to_string(j));
      std::string want = std::string("v")
                             .append(std::to_string(i))
                             .append(".")
                             .append(std::to_string(j));
      char buf[64];
      GetProfileString("s", key.c_str(), "", buf, sizeof buf, path.c_str());
      EXPECT_EQ(want, buf) << key;
      if (j % 4 == 3) {
        GetProfileString("s", (key + "b").c_str(), "", buf, sizeof buf,
                         path.c_str());
        EXPECT_EQ(want, buf) << key << "b";
      }
    }
  }
}

// Adds one to a shared count 100 times, each time over the value it read,
// with no lock but the conditional write's own.
ZR_CHILD_ROLE(profile_counter) {
  const std::string& path = args.at(0);
  for (int done = 0; done < 100;) {
    const char* key = "n";
    char* value = nullptr;
    if (!GetProfileStrings("s", &key, 1, &value, nullptr, path.c_str())) {
      return 3;
    }
    std::string next = std::to_string(std::atoi(value) + 1);
    const ProfileExpectation expected{"s", "n", value};
    const ProfileEntry entry{"n", next.c_str()};
    ConditionalWrite w =
        WriteProfileStringsIf(&expected, 1, "s", &entry, 1, path.c_str());
    Free(value);
    if (w == ConditionalWrite::kFailed) return 4;
    if (w == ConditionalWrite::kWritten) ++done;
  }
  return 0;
}

TEST(ProfileProcessTest, ConditionalIncrementsLoseNone) {
  std::string path = FreshDirectory("profile-count") + "/n.svc";
  ASSERT_TRUE(WriteFile(path, "[s]\r\nn=0\r\n"));
  std::vector<Child> counters;
  for (int i = 0; i < 6; ++i) {
    counters.push_back(Child::Start("profile_counter", {path}));
  }
  for (Child& c : counters) EXPECT_EQ(0, c.Wait(60000));
  EXPECT_EQ(600u, GetProfileInt("s", "n", -1, path.c_str()));
}

ZR_CHILD_ROLE(profile_reader) {
  if (args.at(1) == "uncached") atomic_file::SetCacheEnabled(false);
  long long until = test::MonotonicMs() + std::stoll(args.at(2));
  int reads = 0;
  while (test::MonotonicMs() < until) {
    std::string problem = CheckWhole(args.at(0));
    if (!problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return 4;
    }
    ++reads;
  }
  return reads > 0 ? 0 : 5;
}

TEST(ProfileProcessTest, ReadersNeverSeeATornFile) {
  std::string dir = FreshDirectory("profile-torn");
  std::string path = dir + "/big.ini";
  WriteBigFile(path);
  const std::string ms = "1500";
  Child writer = Child::Start("profile_rewriter", {path, dir + "/ready", ms});
  Child cached = Child::Start("profile_reader", {path, "cached", ms});
  Child uncached = Child::Start("profile_reader", {path, "uncached", ms});
  EXPECT_EQ(0, cached.Wait(30000));
  EXPECT_EQ(0, uncached.Wait(30000));
  EXPECT_EQ(0, writer.Wait(30000));
  EXPECT_EQ("", CheckWhole(path));
  EXPECT_GT(GetProfileInt("big", "gen", 0, path.c_str()), 10u);
}

// A counter the test and its child share through a mapped file.
class SharedCounter {
 public:
  explicit SharedCounter(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(uint64_t)) == 0) {
      void* p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) value_ = static_cast<uint64_t*>(p);
    }
    close(fd);
  }
  ~SharedCounter() {
    if (value_ != nullptr) munmap(value_, sizeof(uint64_t));
  }
  bool ok() const { return value_ != nullptr; }
  uint64_t Load() const {
    return std::atomic_ref<uint64_t>(*value_).load(std::memory_order_acquire);
  }
  void Store(uint64_t v) {
    std::atomic_ref<uint64_t>(*value_).store(v, std::memory_order_release);
  }

 private:
  uint64_t* value_ = nullptr;
};

ZR_CHILD_ROLE(profile_counter_writer) {
  SharedCounter done(args.at(1));
  if (!done.ok()) return 2;
  int count = std::stoi(args.at(2));
  for (int i = 1; i <= count; ++i) {
    // Values of one length keep the size equal, so only identity tells
    // versions apart.
    char v[16];
    std::snprintf(v, sizeof v, "%06d", i);
    if (!WriteProfileString("c", "v", v, args.at(0).c_str())) return 3;
    done.Store(static_cast<uint64_t>(i));
  }
  return 0;
}

// A read that starts after a write in another process has returned must see
// it, however the cache is validated. On ext4 freed inode numbers come back
// at once (a file replaced twice often has its first number again); tmpfs
// numbers them afresh: both are tried.
// Folders on other file systems for the cache tests: tmpfs, one right
// below the base (where the cache watches what it holds), and the folder
// ZARIDERE_TEST_EXTRA_DIR names, if any (say, a file system that keeps whole
// seconds only). The caller removes what it gets after the first.
std::vector<std::string> CacheTestFolders(const std::string& tag) {
  std::vector<std::string> folders = {FreshDirectory(tag)};
  char shm[] = "/dev/shm/zaridere-cache-XXXXXX";
  if (mkdtemp(shm) != nullptr) folders.push_back(shm);
  // A folder right below the base, where versions read again and again are
  // answered on their watch's word.
  atomic_file::SetWatchEnabled(true);
  char base[512] = {};
  if (WindowsDirectory(base, sizeof base) > 0) {
    std::string watched = std::string(base) + "/" + tag + "-XXXXXX";
    if (mkdtemp(watched.data()) != nullptr) folders.push_back(watched);
  }
  if (const char* extra = std::getenv("ZARIDERE_TEST_EXTRA_DIR")) {
    std::string dir = std::string(extra) + "/zaridere-cache-XXXXXX";
    if (mkdtemp(dir.data()) != nullptr) folders.push_back(dir);
  }
  return folders;
}

void RemoveFolders(const std::vector<std::string>& folders) {
  for (size_t i = 1; i < folders.size(); ++i) {
    std::string cmd = "rm -rf '" + folders[i] + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
  }
}

TEST(ProfileProcessTest, CacheNeverAnswersStaleData) {
  std::vector<std::string> folders = CacheTestFolders("profile-stale");
  for (const std::string& dir : folders) {
    SCOPED_TRACE(dir);
    std::string path = dir + "/c.svc";
    std::string counter = dir + "/counter";
    SharedCounter done(counter);
    ASSERT_TRUE(done.ok());
    ASSERT_TRUE(WriteProfileString("c", "v", "000000", path.c_str()));
    constexpr int kCount = 3000;
    Child writer = Child::Start("profile_counter_writer",
                                {path, counter, std::to_string(kCount)});
    uint64_t reads = 0;
    uint64_t stale = 0;
    std::mt19937 rng(7);
    for (uint64_t seen = 0; seen < kCount;) {
      // Now and then this process writes too, so that it also holds
      // versions it made itself while the child replaces them.
      if (reads % 8 == 0) {
        ASSERT_TRUE(
            WriteProfileString("c", "p", reads % 16 ? "1" : "2", path.c_str()));
      }
      seen = done.Load();
      uint32_t v = GetProfileInt("c", "v", 0, path.c_str());
      ++reads;
      if (v < seen) ++stale;
      // Pauses let several versions go by unread, so that a cache keyed by
      // recycled inode numbers would meet its old number again.
      usleep(std::uniform_int_distribution<int>(0, 120)(rng));
    }
    EXPECT_EQ(0, writer.Wait(60000));
    EXPECT_EQ(0u, stale) << "of " << reads << " reads";
    EXPECT_EQ(static_cast<uint32_t>(kCount),
              GetProfileInt("c", "v", 0, path.c_str()));
  }
  RemoveFolders(folders);
}

// Replacing or removing a file behind the layer's back, keeping its size and
// modification time (as cp -p or tar would), is still seen: right after the
// file was made, and once it has stood for a while and its snapshot is kept.
TEST(ProfileProcessTest, CacheSeesReplacementsByOtherPrograms) {
  std::vector<std::string> folders = CacheTestFolders("profile-oob");
  for (const std::string& dir : folders) {
    for (int settle_ms : {0, 30}) {
      SCOPED_TRACE(dir + " " + std::to_string(settle_ms));
      std::string path = dir + "/o" + std::to_string(settle_ms) + ".ini";
      ASSERT_TRUE(WriteFile(path, "[a]\r\nk=1\r\n"));
      test::SleepMs(settle_ms);
      char buf[16];
      GetProfileString("a", "k", "", buf, sizeof buf, path.c_str());
      ASSERT_STREQ("1", buf);
      GetProfileString("a", "k", "", buf, sizeof buf, path.c_str());
      ASSERT_STREQ("1", buf);
      struct stat before {};
      ASSERT_EQ(0, stat(path.c_str(), &before));

      // A new file in its place (ext4 hands it the freed inode number).
      ASSERT_EQ(0, unlink(path.c_str()));
      ASSERT_TRUE(WriteFile(path, "[a]\r\nk=2\r\n"));
      timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
      GetProfileString("a", "k", "", buf, sizeof buf, path.c_str());
      EXPECT_STREQ("2", buf);

      // The same file rewritten in place.
      test::SleepMs(settle_ms);
      GetProfileString("a", "k", "", buf, sizeof buf, path.c_str());
      ASSERT_EQ(0, stat(path.c_str(), &before));
      ASSERT_TRUE(WriteFile(path, "[a]\r\nk=3\r\n"));
      times[0] = before.st_atim;
      times[1] = before.st_mtim;
      ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
      GetProfileString("a", "k", "", buf, sizeof buf, path.c_str());
      EXPECT_STREQ("3", buf);

      ASSERT_TRUE(RemoveFile(path.c_str()));
      GetProfileString("a", "k", "gone", buf, sizeof buf, path.c_str());
      EXPECT_STREQ("gone", buf);
    }
  }
  RemoveFolders(folders);
}

ZR_CHILD_ROLE(profile_remove_and_write) {
  const std::string& path = args.at(0);
  if (!RemoveFile(path.c_str())) return 2;
  return WriteProfileString("c", "v", args.at(1).c_str(), path.c_str()) ? 0 : 3;
}

// Another process removes the file and writes a version of the same size:
// even then no version may pass for one this process wrote itself.
TEST(ProfileProcessTest, CacheSeesRemovalAndRecreation) {
  std::vector<std::string> folders = CacheTestFolders("profile-recreate");
  for (const std::string& dir : folders) {
    SCOPED_TRACE(dir);
    std::string path = dir + "/r.svc";
    int stale = 0;
    for (int round = 0; round < 12; ++round) {
      char mine[16];
      char theirs[16];
      std::snprintf(mine, sizeof mine, "%06d", 2 * round);
      std::snprintf(theirs, sizeof theirs, "%06d", 2 * round + 1);
      ASSERT_TRUE(WriteProfileString("c", "v", mine, path.c_str()));
      Child child = Child::Start("profile_remove_and_write", {path, theirs});
      ASSERT_EQ(0, child.Wait(30000));
      char buf[16];
      GetProfileString("c", "v", "", buf, sizeof buf, path.c_str());
      stale += std::strcmp(buf, theirs) != 0;
    }
    EXPECT_EQ(0, stale);
  }
  RemoveFolders(folders);
}

// A child made by fork() must not share the parent's writer locks: if it
// kept the parent's lock file description, the two would not exclude each
// other and updates would be lost.
TEST(ProfileProcessTest, ForkedChildTakesItsOwnLocks) {
  std::string path = FreshDirectory("profile-fork") + "/f.ini";
  ASSERT_TRUE(WriteProfileString("s", "start", "1", path.c_str()));
  constexpr int kEach = 150;
  auto write_keys = [&](const char* prefix) {
    for (int i = 0; i < kEach; ++i) {
      std::string key = prefix + std::to_string(i);
      if (!WriteProfileString("s", key.c_str(), "1", path.c_str()))
        return false;
    }
    return true;
  };
  pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) _exit(write_keys("child") ? 0 : 1);
  EXPECT_TRUE(write_keys("parent"));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int missing = 0;
  for (const char* prefix : {"child", "parent"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string key = prefix + std::to_string(i);
      missing += GetProfileInt("s", key.c_str(), 0, path.c_str()) != 1;
    }
  }
  EXPECT_EQ(0, missing);
}

// Threads of one process share the cache; run under TSan too.
TEST(ProfileThreadTest, ThreadsReadAndWriteOneFile) {
  std::string path = FreshDirectory("profile-threads") + "/t.ini";
  constexpr int kPerWriter = 60;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int j = 0; j < kPerWriter; ++j) {
        std::string key = std::string("t")
                              .append(std::to_string(w))
                              .append("_")
                              .append(std::to_string(j));
        if (!WriteProfileString("s", key.c_str(), "1", path.c_str())) {
          failed = true;
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        const char* keys[] = {"t0_0", "t1_0"};
        char* values[2];
        if (!GetProfileStrings("s", keys, 2, values, nullptr, path.c_str())) {
          failed = true;
        }
        Free(values[0]);
        Free(values[1]);
        char buf[8];
        GetProfileString("s", "t2_0", "", buf, sizeof buf, path.c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed);
  for (int w = 0; w < 3; ++w) {
    for (int j = 0; j < kPerWriter; ++j) {
      std::string key = std::string("t")
                            .append(std::to_string(w))
                            .append("_")
                            .append(std::to_string(j));
      EXPECT_EQ(1u, GetProfileInt("s", key.c_str(), 0, path.c_str())) << key;
    }
  }
}

// ---------------------------------------------------------------------------
// The snapshot cache's budget, and versions other processes wrote.

TEST(ProfileCacheTest, BudgetEvictsTheLeastRecentlyUsed) {
  std::string dir = FreshDirectory("profile-budget");
  size_t before = atomic_file::SetCacheBudget(50 * 1024);
  std::string a = dir + "/a.ini";
  std::string b = dir + "/b.ini";
  std::string big = dir + "/big.ini";
  std::string value(20 * 1024, 'v');
  ASSERT_TRUE(WriteProfileString("s", "k", value.c_str(), a.c_str()));
  ASSERT_TRUE(WriteProfileString("s", "k", value.c_str(), b.c_str()));
  EXPECT_TRUE(atomic_file::IsCached(a));
  EXPECT_TRUE(atomic_file::IsCached(b));
  // A third file of that size passes the budget: the least recently used
  // one goes. A file larger than the whole budget is kept beside it, alone:
  // the next such file takes its place, and neither evicts the others.
  char buf[8];
  GetProfileString("s", "k", "", buf, sizeof buf, a.c_str());
  std::string c = dir + "/c.ini";
  ASSERT_TRUE(WriteProfileString("s", "k", value.c_str(), c.c_str()));
  EXPECT_TRUE(atomic_file::IsCached(a));
  EXPECT_FALSE(atomic_file::IsCached(b));
  EXPECT_TRUE(atomic_file::IsCached(c));
  std::string huge(100 * 1024, 'h');
  ASSERT_TRUE(WriteProfileString("s", "k", huge.c_str(), big.c_str()));
  EXPECT_TRUE(atomic_file::IsCached(big));
  std::vector<char> out(huge.size() + 1);
  EXPECT_EQ(huge.size(),
            GetProfileString("s", "k", "", out.data(),
                             static_cast<uint32_t>(out.size()), big.c_str()));
  std::string big2 = dir + "/big2.ini";
  ASSERT_TRUE(WriteProfileString("s", "k", huge.c_str(), big2.c_str()));
  EXPECT_TRUE(atomic_file::IsCached(big2));
  EXPECT_FALSE(atomic_file::IsCached(big));
  EXPECT_TRUE(atomic_file::IsCached(a));
  EXPECT_TRUE(atomic_file::IsCached(c));
  // The one kept is read as the file, not as it was: another version is
  // seen at once.
  ASSERT_TRUE(WriteFile(big2, "[s]\r\nk=other\r\n"));
  EXPECT_EQ(5u,
            GetProfileString("s", "k", "", out.data(),
                             static_cast<uint32_t>(out.size()), big2.c_str()));
  // With the usual budget, files of several MiB are kept.
  atomic_file::SetCacheBudget(before);
  std::string mib(3u << 20, 'm');
  ASSERT_TRUE(WriteProfileString("s", "k", mib.c_str(), big.c_str()));
  EXPECT_TRUE(atomic_file::IsCached(big));
}

ZR_CHILD_ROLE(profile_one_write) {
  return WriteProfileString("c", "v", args.at(1).c_str(), args.at(0).c_str())
             ? 0
             : 3;
}

// A version another process's writer just made is kept at once (its writer
// left a record of it); one that another program just made is not, until it
// has settled. Either way a later change is seen, even one in place that
// keeps the size and the modification time.
TEST(ProfileCacheTest, VersionsOfOurWritersAreKeptAtOnce) {
  std::vector<std::string> folders = CacheTestFolders("profile-record");
  for (const std::string& dir : folders) {
    SCOPED_TRACE(dir);
    std::string path = dir + "/g.svc";
    Child child = Child::Start("profile_one_write", {path, "000001"});
    ASSERT_EQ(0, child.Wait(30000));
    EXPECT_EQ(1u, GetProfileInt("c", "v", 0, path.c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Only a file system that keeps the writer's stamp to the nanosecond
    // lets a version be kept at once.
    if (st.st_mtim.tv_nsec != 0) {
      EXPECT_TRUE(atomic_file::IsCached(path));
    }

    // Another program changes it in place and puts the time back.
    std::string bytes = ReadFile(path);
    size_t at = bytes.find("000001");
    ASSERT_NE(std::string::npos, at);
    bytes.replace(at, 6, "000002");
    test::SleepMs(15);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              pwrite(fd, bytes.data(), bytes.size(), 0));
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
    EXPECT_EQ(2u, GetProfileInt("c", "v", 0, path.c_str()));
    // That version is young and nobody vouches for it.
    EXPECT_FALSE(atomic_file::IsCached(path));

    std::string foreign = dir + "/f.svc";
    ASSERT_TRUE(WriteFile(foreign, "[c]\r\nv=7\r\n"));
    EXPECT_EQ(7u, GetProfileInt("c", "v", 0, foreign.c_str()));
    EXPECT_FALSE(atomic_file::IsCached(foreign));
  }
  RemoveFolders(folders);
}

// ---------------------------------------------------------------------------
// A writer that stops while it holds the lock.

ZR_CHILD_ROLE(profile_stopped_holder) {
  const std::string& path = args.at(0);
  const std::string& ready = args.at(1);
  uint32_t r = atomic_file::WithWriterLock(path, [&] {
    WriteFile(ready, "1");
    raise(SIGSTOP);
  });
  return r == kErrorSuccess ? 0 : 3;
}

TEST(ProfileLockTest, AStoppedHolderMakesWritesFailNotHang) {
  std::string dir = FreshDirectory("profile-stopped");
  std::string path = dir + "/s.svc";
  ASSERT_TRUE(WriteProfileString("s", "k", "1", path.c_str()));
  Child holder = Child::Start("profile_stopped_holder", {path, dir + "/ready"});
  ASSERT_TRUE(test::AwaitSignal(dir, "ready"));
  atomic_file::SetWriterLockWaitForTesting(300);
  long long start = test::MonotonicMs();
  EXPECT_FALSE(WriteProfileString("s", "k", "2", path.c_str()));
  long long waited = test::MonotonicMs() - start;
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 300 + 5000 * test::TimeoutMultiplier());
  // Other files of the folder are not held up, and reads never wait.
  EXPECT_TRUE(WriteProfileString("s", "k", "1", (dir + "/t.svc").c_str()));
  EXPECT_EQ(1u, GetProfileInt("s", "k", 0, path.c_str()));
  // Once the holder is gone, so is its lock.
  holder.Kill();
  EXPECT_TRUE(WriteProfileString("s", "k", "3", path.c_str()));
  atomic_file::SetWriterLockWaitForTesting(0);
  EXPECT_EQ(3u, GetProfileInt("s", "k", 0, path.c_str()));
}

// Takes the writer lock of a file again and again, holding it two
// milliseconds each time and taking it back at once, until told to stop.
ZR_CHILD_ROLE(profile_lock_hammer) {
  const std::string& path = args.at(0);
  const std::string& dir = args.at(1);
  const std::string& stop = dir + "/" + args.at(2);
  for (int n = 0; n % 32 != 0 || !PathExists(stop.c_str()); ++n) {
    uint32_t r = atomic_file::WithWriterLock(path, [] { test::SleepMs(2); });
    if (r != kErrorSuccess) return 3;
    if (n == 0) test::Signal(dir, args.at(3));
  }
  return 0;
}

// One write that may wait `wait_ms`, announced before it starts.
ZR_CHILD_ROLE(profile_queued_write) {
  atomic_file::SetWriterLockWaitForTesting(std::stoi(args.at(3)));
  test::Signal(args.at(1), args.at(2));
  return WriteProfileString("s", "k", "4", args.at(0).c_str()) ? 0 : 3;
}

// Writers that take the lock back to back never keep out one that waits:
// each waiter is served in its turn, well within its bound.
TEST(ProfileLockTest, AWaiterIsNotOvertakenByNewcomers) {
  std::string dir = FreshDirectory("profile-queued");
  std::string path = dir + "/q.svc";
  ASSERT_TRUE(WriteProfileString("s", "k", "1", path.c_str()));
  std::vector<Child> hammers;
  for (int i = 0; i < 2; ++i) {
    std::string ready = "ready" + std::to_string(i);
    hammers.push_back(
        Child::Start("profile_lock_hammer", {path, dir, "stop", ready}));
    ASSERT_TRUE(test::AwaitSignal(dir, ready));
  }
  // Far longer than the few holds ahead of a queued waiter; far shorter
  // than a poller needs to find the byte free between two holds.
  atomic_file::SetWriterLockWaitForTesting(250);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(
        WriteProfileString("s", "k", std::to_string(i).c_str(), path.c_str()))
        << "write " << i;
  }
  atomic_file::SetWriterLockWaitForTesting(0);
  test::Signal(dir, "stop");
  for (Child& hammer : hammers) EXPECT_EQ(0, hammer.Wait(30000));
}

// A holder or a queued waiter that is killed gives up its place: the
// writer queued behind it gets the lock, and so does every later one.
TEST(ProfileLockTest, AKilledHolderOrWaiterReleasesTheLock) {
  for (bool kill_waiter : {false, true}) {
    SCOPED_TRACE(kill_waiter ? "waiter killed" : "holder killed");
    std::string dir = FreshDirectory("profile-killed");
    std::string path = dir + "/k.svc";
    ASSERT_TRUE(WriteProfileString("s", "k", "1", path.c_str()));
    Child holder =
        Child::Start("profile_stopped_holder", {path, dir + "/ready"});
    ASSERT_TRUE(test::AwaitSignal(dir, "ready"));
    // The first waiter queues first; the second lines up behind it.
    Child first =
        Child::Start("profile_queued_write", {path, dir, "first", "20000"});
    ASSERT_TRUE(test::AwaitSignal(dir, "first"));
    test::SleepMs(200);
    Child second =
        Child::Start("profile_queued_write", {path, dir, "second", "20000"});
    ASSERT_TRUE(test::AwaitSignal(dir, "second"));
    test::SleepMs(200);
    if (kill_waiter) {
      first.Kill();
      holder.Kill();
    } else {
      holder.Kill();
      EXPECT_EQ(0, first.Wait(10000));
    }
    EXPECT_EQ(0, second.Wait(10000));
    atomic_file::SetWriterLockWaitForTesting(2000);
    EXPECT_TRUE(WriteProfileString("s", "k", "5", path.c_str()));
    atomic_file::SetWriterLockWaitForTesting(0);
    EXPECT_EQ(5u, GetProfileInt("s", "k", 0, path.c_str()));
  }
}

// The lock is the kernel's alone: a lock file truncated, zeroed or filled
// with noise while a writer holds it still keeps other writers of that file
// out, lets writers of other files in, and is free once its holder dies.
TEST(ProfileLockTest, ADamagedLockFileStillExcludes) {
  enum Damage { kTruncated, kZeroed, kNoise };
  for (Damage damage : {kTruncated, kZeroed, kNoise}) {
    SCOPED_TRACE(damage == kTruncated ? "truncated"
                 : damage == kZeroed  ? "zeroed"
                                      : "noise");
    std::string dir = FreshDirectory("profile-damaged-lock");
    std::string path = dir + "/p.svc";
    std::string lock_path = dir + "/" + atomic_file::kLockFileName;
    ASSERT_TRUE(WriteProfileString("s", "k", "1", path.c_str()));
    Child holder =
        Child::Start("profile_stopped_holder", {path, dir + "/held"});
    ASSERT_TRUE(test::AwaitSignal(dir, "held"));
    struct stat st {};
    ASSERT_EQ(0, stat(lock_path.c_str(), &st));
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    if (damage == kNoise) {
      for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 2654435761u >> 13);
      }
    }
    int fd = open(lock_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (damage == kTruncated) {
      EXPECT_EQ(0, ftruncate(fd, 0));
    } else {
      EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
                pwrite(fd, bytes.data(), bytes.size(), 0));
    }
    close(fd);
    atomic_file::SetWriterLockWaitForTesting(200);
    EXPECT_FALSE(WriteProfileString("s", "k", "2", path.c_str()));
    EXPECT_TRUE(WriteProfileString("s", "k", "1", (dir + "/t.svc").c_str()));
    holder.Kill();
    EXPECT_TRUE(WriteProfileString("s", "k", "3", path.c_str()));
    atomic_file::SetWriterLockWaitForTesting(0);
    EXPECT_EQ(3u, GetProfileInt("s", "k", 0, path.c_str()));
  }
}

ZR_CHILD_ROLE(profile_write_in) {
  return WriteProfileString("s", "k", "1", args.at(0).c_str()) ? 0 : 3;
}

std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    if (std::strstr(e->d_name, "zrtmp") != nullptr) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Temporary files that killed writers left behind go with the next process
// that writes in the folder, unless a live writer still holds their lock.
TEST(ProfileLockTest, LeftoverTemporaryFilesAreRemoved) {
  std::string dir = FreshDirectory("profile-leftovers");
  std::string held = dir + "/held.svc";
  Child holder = Child::Start("profile_stopped_holder", {held, dir + "/ready"});
  ASSERT_TRUE(test::AwaitSignal(dir, "ready"));
  // Planted once the holder has the lock (its own first write in the folder
  // cleared it already).
  // Names of this library (they carry the lock file's inode) and of the
  // one before.
  ASSERT_TRUE(WriteFile(dir + "/.gone.svc.zrtmp", "partial"));
  ASSERT_TRUE(WriteFile(dir + "/.gone.svc.00000000000012ab.zrtmp", "partial"));
  ASSERT_TRUE(WriteFile(dir + "/.held.svc.zrtmp", "partial"));
  ASSERT_TRUE(WriteFile(dir + "/.held.svc.00000000000012ab.zrtmp", "partial"));
  ASSERT_TRUE(WriteFile(dir + "/.zrtmp-00000000deadbeef", "partial"));
  ASSERT_TRUE(
      WriteFile(dir + "/.zrtmp-00000000deadbeef-00000000000012ab", "partial"));
  ASSERT_TRUE(WriteFile(dir + "/.keep.svc", "not ours"));
  Child writer = Child::Start("profile_write_in", {dir + "/other.svc"});
  EXPECT_EQ(0, writer.Wait(30000));
  std::vector<std::string> left = TemporaryFiles(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{".held.svc.00000000000012ab.zrtmp",
                                      ".held.svc.zrtmp"}),
            left);
  EXPECT_TRUE(PathExists((dir + "/.keep.svc").c_str()));
  holder.Kill();
}

}  // namespace
}  // namespace zaridere::platform
