// SPDX-License-Identifier: MIT
// The text model alone: reads and rewrites of planted texts as the Windows
// profile service answered them under Wine, the index a write carries over,
// and the encodings. (A NUL-led line without '=' the service writes once as
// an empty line and drops at its next write; this model drops it at once.)
#include "platform/posix/profile_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zaridere::platform::profile_text {
namespace {

using Text = std::optional<std::string>;
// Stands for no value at all. An empty value is a Text holding an empty string, and the two
// compare unequal.
constexpr std::nullopt_t kMissing = std::nullopt;

// Through an index, and checked against the one-pass scan of a first read,
// with the key asked alone and after a name that is no key of the text.
Text Read(std::string_view text, std::string_view section,
          std::string_view key) {
  // The offsets kept in the index point into this very text, so each lookup below gets the same
  // text again.
  Index index(text);
  // Names are trimmed here, before the lookup, so asking for "\x1At\x1A" finds the section t. An
  // absent section gives null, which goes to FindKey unchecked.
  const Index::Section* s = index.FindSection(text, Trim(section));
  std::optional<Index::Key> k = index.FindKey(text, s, Trim(key));
  Text indexed;
  // A line without '=' can be a key and still have no value, so it reads as missing, just as an
  // absent key does.
  if (k && k->has_value) {
    indexed = std::string(text.substr(k->value_off, k->value_len));
  }
  std::string_view names[2] = {"zz-none", Trim(key)};
  // With first 0 both names are asked and the answer wanted is in found[1]; with first 1 only the
  // key is asked and its answer is in found[0]. Hence 2 - first names and slot 1 - first.
  for (size_t first : {size_t{0}, size_t{1}}) {
    Found found[2];
    Scan(text, Trim(section), names + first, 2 - first, found);
    Text scanned;
    if (found[1 - first].found) scanned = std::string(found[1 - first].value);
    // A disagreement is reported against the key, but the indexed answer is still returned, so the
    // caller's own check runs too.
    EXPECT_EQ(indexed, scanned) << "scan of " << key;
  }
  return indexed;
}

// The text after one write; the text itself when nothing changes.
std::string Rewrite(std::string_view text, const char* section, const char* key,
                    const char* value) {
  Index index(text);
  Edit edit{key, value};
  Edited out;
  // False means that nothing changed, and out is then not looked at.
  if (!Apply(text, index, section, &edit, 1, &out)) return std::string(text);
  // The size is passed because the bytes are taken as a counted buffer, not as a C string that
  // ends at a NUL.
  return std::string(out.bytes.get(), out.size);
}

// The bytes of a literal, NULs included.
#define B(literal) std::string(literal, sizeof(literal) - 1)

struct ReadCase {
  const char* name;
  // A std::string, since several texts hold NULs, which a plain pointer would cut short. The asked
  // names below are C strings and so cannot hold one.
  std::string text;
  const char* section;
  const char* key;
  Text expect;
};

// Literals such as "\x1A" "abc" are split on purpose: a hex escape takes in every hex digit that
// follows, so in one piece the a, b and c would become part of the escape.
TEST(ProfileText, ReadsAsTheWindowsService) {
  const ReadCase cases[] = {
      {"blanks around names and values", "[  s  ]\r\nlinkcount = 1\r\n", "s",
       "linkcount", "1"},
      {"tabs", "[s]\r\nx\t=\t1\t\r\n", "s", "x", "1"},
      {"an empty name is a name", "[s]\r\n  =v  \r\n", "s", "", "v"},
      {"Ctrl-Z at either end",
       "[s]\r\na=\x1A"
       "abc\x1A\r\n",
       "s", "a", "abc"},
      {"Ctrl-Z among blanks", "[s]\r\nb= \x1A x \x1A \r\n", "s", "b", "x"},
      {"Ctrl-Z inside stays", "[s]\r\nc=x\x1Ay\r\n", "s", "c", "x\x1Ay"},
      {"Ctrl-Z around a key",
       "[s]\r\n\x1A"
       "d\x1A=1\r\n",
       "s", "d", "1"},
      {"Ctrl-Z around a section", "[\x1At\x1A]\r\ne=2\r\n", "t", "e", "2"},
      {"Ctrl-Z around the asked names", "[t]\r\ne=2\r\n", "\x1At\x1A",
       "\x1A"
       "e",
       "2"},
      {"no-break space is no blank", "[s]\r\na=\xA0x\xA0\r\n", "s", "a",
       "\xA0x\xA0"},
      {"no-break space around a key", "[s]\r\n\xA0k\xA0=1\r\n", "s", "k",
       kMissing},
      {"a NUL ends a value", B("[s]\r\nm=a\0b\r\n"), "s", "m", "a"},
      {"a NUL ends a key", B("[a]\r\nab\0c=1\r\n"), "a", "ab", "1"},
      {"a NUL ends a section", B("[a\0b]\r\nk=1\r\n"), "a", "k", "1"},
      {"a NUL-led line has an empty name", B("[s]\r\n\0junk=1\r\n"), "s", "",
       "1"},
      {"a NUL-led first line is no header", B("\0[s]\r\nk=1\r\n"), "s", "k",
       kMissing},
      {"the second empty name in a row is dropped", "[s]\r\n=a\r\n=b\r\n", "s",
       "", "a"},
      {"a header ends at the last bracket", "[s]tail\r\nk=1\r\n", "s", "k",
       "1"},
      {"a bracket alone is a key", "[s]\r\n[t\r\n", "s", "[t", kMissing},
      {"CR runs end a line", "[s]\r\nk=1\r\r\n\r\rj=2\n\n", "s", "j", "2"},
      {"the section before the first header",
       "a=1\r\n[]\r\nb=2\r\n[ ]\r\nc=3\r\n", "", "a", "1"},
      {"an empty header is never the first empty section",
       "a=1\r\n[]\r\nb=2\r\n", "", "b", kMissing},
      // A first read looks for the names themselves: only where a line
      // starts with one is it that key.
      {"a name inside a value or a longer name is no key",
       "[s]\r\nx=k=1\r\nkk=2\r\nk2=3\r\n\tK =4\r\nk=5\r\n", "s", "k", "4"},
      {"a bracket inside a value is no header", "[s]\r\nv=[t]\r\nk=1\r\n", "s",
       "k", "1"},
      {"a header after blanks ends the section", "[s]\r\n  [t]\r\nk=1\r\n", "s",
       "k", kMissing},
      {"the first section of a name counts",
       "[t]\r\nk=1\r\n[S]\r\nj=2\r\n[s]\r\nk=3\r\n", "s", "k", kMissing},
      {"a name at the very end of the text", "[s]\r\nk", "s", "k", kMissing},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const ReadCase& c : cases) {
    EXPECT_EQ(c.expect, Read(c.text, c.section, c.key)) << c.name;
  }
}

struct RewriteCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  const char* value;
  // The whole text after the write, so lines the write did not aim at are checked too: adding y to
  // [t] also turns "top = 1" into "top=1".
  std::string expect;
};

// In the row of empty names, =b goes because it follows =a, =c stays because k stands between, and
// =d goes because a blank line does not break the run; =e stays under its new header. In the last
// row the value is already v, so even the blanks and bare LFs are left alone.
TEST(ProfileText, RewritesEveryLineAsTheWindowsService) {
  const RewriteCase cases[] = {
      {"every line in its written form",
       "top = 1\r\n[  s  ]\r\nlinkcount = 1\r\n; a = comment\r\n  ; plain "
       "comment  \r\n\r\nnoeq\r\n  =v  \r\n [ t ] tail \r\nx\t=\t1\t\r\n",
       "t", "y", "2",
       "top=1\r\n[s]\r\nlinkcount=1\r\n; a=comment\r\n; plain "
       "comment\r\nnoeq\r\n=v\r\n[t]\r\nx=1\r\ny=2\r\n"},
      {"Ctrl-Z trimmed, a new value keeps its last",
       "[s]\r\na=\x1A"
       "abc\x1A\r\nb= \x1A x \x1A \r\n\x1A"
       "d\x1A=1\r\n\x1A",
       "s", "z", "\x1Anew\x1A", "[s]\r\na=abc\r\nb=x\r\nd=1\r\nz=new\x1A\r\n"},
      {"NUL-led lines",
       B("[s]\r\n\0junk=1\r\nk=v\r\n  \0x\r\n=e\r\nm=a\0b\r\n"), "s", "k", "w",
       "[s]\r\n=1\r\nk=w\r\nm=a\r\n"},
      {"a NUL-led first line", B("\0\0\0[s]\r\nk=1\r\n"), "s", "j", "2",
       "k=1\r\n[s]\r\nj=2\r\n"},
      {"NUL-ended names and values",
       B("[a\0b]\r\nab\0c=1\r\nm=x\0y\r\n[\0q]\r\nz=2\r\n"), "a", "n", "3",
       "[a]\r\nab=1\r\nm=x\r\nn=3\r\nz=2\r\n"},
      {"empty names in a row",
       "[s]\r\n=a\r\n=b\r\nk=1\r\n=c\r\n\r\n=d\r\n[t]\r\n=e\r\n", "s", "k", "2",
       "[s]\r\n=a\r\nk=2\r\n=c\r\n[t]\r\n=e\r\n"},
      {"empty headers are not written", "a=1\r\n[]\r\nb=2\r\n[ ]\r\nc=3\r\n",
       "", "d", "4", "a=1\r\nd=4\r\nb=2\r\nc=3\r\n"},
      {"header tails and lone brackets",
       "[s]tail\r\n[t\r\nk=1\r\r\n\r\rj=2\n\n", "s", "x", "1",
       "[s]\r\n[t\r\nk=1\r\nj=2\r\nx=1\r\n"},
      {"an unchanged value writes nothing", "[A]\nk = v\n\n", "A", "k", "v",
       "[A]\nk = v\n\n"},
  };
  for (const RewriteCase& c : cases) {
    EXPECT_EQ(c.expect, Rewrite(c.text, c.section, c.key, c.value)) << c.name;
  }
}

// After any run of writes, the index a write carried over answers every
// lookup as an index built afresh from the new text does.
TEST(ProfileText, CarriedIndexAgreesWithAFreshOne) {
  // The fixed seed repeats the engine's numbers at each run, though the distribution may map them
  // differently under another standard library.
  std::mt19937 rng(2024);
  auto pick = [&](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  // The start text lacks new1 and new2, so writes have to create them; svc and Svc differ only in
  // case. The count must stay in step with pick(6) below.
  const char* sections[] = {"", "svc", "other", "Svc", "new1", "new2"};
  for (int round = 0; round < 200; ++round) {
    std::string text = "pre=1\r\n[svc]\r\nlinkcount=1\r\n[other]\r\nk=v\r\n";
    // Every third round starts from nothing. This has to come before the index is built, or the
    // index would describe the other text.
    if (round % 3 == 0) text = "";
    auto index = std::make_unique<Index>(text);
    // The index is built from scratch only once a round, so an error in one carried index can grow
    // over the following steps.
    for (int step = 0; step < 40; ++step) {
      const char* section = sections[pick(6)];
      std::string keys[2] = {"k" + std::to_string(pick(6)),
                             "k" + std::to_string(pick(6)) + "_length"};
      // Lengths run from 0 to 39, so a write may lengthen or shorten a value or leave it empty.
      std::string values[2] = {std::string(pick(40), 'a' + pick(26)),
                               std::to_string(pick(1000))};
      // The edits only borrow these pointers; keys and values must outlive the Apply call.
      Edit edits[2] = {{keys[0].c_str(), values[0].c_str()},
                       {keys[1].c_str(), values[1].c_str()}};
      Edited out;
      // One or two edits go in. When they change nothing, text and index are both left as they
      // were and still match.
      if (!Apply(text, *index, section, edits, 1 + pick(2), &out)) continue;
      // Text and index must advance together before the next lookup: offsets for the new bytes
      // would pick out the wrong parts of the old ones.
      text.assign(out.bytes.get(), out.size);
      // A null index has to stop the test here, as it would be dereferenced just below.
      ASSERT_NE(nullptr, out.index) << "a splice into its own form";
      index = std::move(out.index);
      Index fresh(text);
      // Asked of the fresh index, which knows the bytes alone, so a flag merely carried along
      // cannot satisfy it.
      ASSERT_TRUE(fresh.canonical());
      for (const char* s : sections) {
        const Index::Section* a = index->FindSection(text, s);
        const Index::Section* b = fresh.FindSection(text, s);
        // Once both are known to be null or non-null together, testing a alone is enough to
        // protect b as well.
        ASSERT_EQ(a == nullptr, b == nullptr) << s;
        if (a == nullptr) continue;
        EXPECT_EQ(b->header_start, a->header_start);
        EXPECT_EQ(b->body_end, a->body_end);
        for (int k = 0; k < 6; ++k) {
          // The texts hold these keys in lower case only, so the upper-case spelling checks that
          // both indexes ignore case alike.
          for (const std::string& name :
               {"k" + std::to_string(k), "K" + std::to_string(k) + "_LENGTH"}) {
            std::optional<Index::Key> x = index->FindKey(text, a, name);
            std::optional<Index::Key> y = fresh.FindKey(text, b, name);
            ASSERT_EQ(x.has_value(), y.has_value()) << s << " " << name;
            if (!x) continue;
            EXPECT_EQ(y->line_start, x->line_start);
            EXPECT_EQ(y->line_end, x->line_end);
            // Values are compared by content, while the lines around them are compared by offset.
            EXPECT_EQ(text.substr(y->value_off, y->value_len),
                      text.substr(x->value_off, x->value_len));
          }
        }
      }
    }
  }
}

TEST(ProfileText, ABatchIsOneWrite) {
  std::string text = "[svc]\r\nlinkcount=1\r\n";
  Index index(text);
  Edit edits[] = {{"item_length", "16"},
                  {"item", "old"},
                  {"item", "Q1MwTAMAAABhYmM="},
                  {"linkcount", "1"}};
  Edited out;
  // New keys are added in the order of the edits, item_length before item. The second edit of item
  // replaces the first, so "old" never shows, and the unchanged linkcount does not make the call
  // answer false.
  ASSERT_TRUE(Apply(text, index, "svc", edits, 4, &out));
  EXPECT_EQ(
      "[svc]\r\nlinkcount=1\r\nitem_length=16\r\nitem=Q1MwTAMAAABhYmM=\r\n",
      std::string(out.bytes.get(), out.size));
  // Deletions go through the whole model, with the same result.
  Edit with_delete[] = {{"item", "x"}, {"linkcount", nullptr}};
  Edited deleted;
  // The same text and index serve again, and the result has no item_length: the first write left
  // its inputs alone. A null value deletes the key.
  ASSERT_TRUE(Apply(text, index, "svc", with_delete, 2, &deleted));
  EXPECT_EQ("[svc]\r\nitem=x\r\n",
            std::string(deleted.bytes.get(), deleted.size));
}

TEST(ProfileText, EightBitTextConvertsWithWindows1252) {
  // An int counter, since a char could not reach 256. The NUL byte is left out.
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(all, TextToAnsi(AnsiToText(all)));
  EXPECT_EQ("\xE2\x82\xAC", AnsiToText("\x80"));
  // The byte becomes U+0081 instead of an error or a '?', which the round trip above relies on.
  EXPECT_EQ("\xC2\x81", AnsiToText("\x81"));  // undefined in 1252
  EXPECT_EQ("\xE9", TextToAnsi("\xC3\xA9"));
  EXPECT_EQ("?", TextToAnsi("\xE4\xB8\xAD"));       // U+4E2D
  EXPECT_EQ("??", TextToAnsi("\xF0\x9F\x98\x80"));  // two UTF-16 units
  // The three bytes encode the single unit U+D800, so they give one '?' and not three.
  EXPECT_EQ("?", TextToAnsi("\xED\xA0\x80"));       // a lone surrogate
}

TEST(ProfileText, ByteOrderMarksRoundTrip) {
  // UTF-16LE with a character beyond the first plane, a lone surrogate and
  // an odd last byte, which is read as a unit of its own.
  std::string le = B("\xFF\xFEk\0=\0\x3D\xD8\x00\xDE\x00\xD8\r\0\n\0x");
  EXPECT_EQ(Encoding::kUtf16Le, DetectEncoding(le));
  std::string text = Decode(le, Encoding::kUtf16Le);
  // The units D83D and DE00 join into U+1F600, four bytes of UTF-8; D800 has no partner and
  // becomes the three bytes ED A0 80. The last byte, 78, is read as x.
  EXPECT_EQ("k=\xF0\x9F\x98\x80\xED\xA0\x80\r\nx", text);
  // Encoding writes the missing high byte of x, so the result is one NUL longer than the input;
  // all else, the mark included, comes back the same.
  EXPECT_EQ(le + std::string(1, '\0'), Encode(text, Encoding::kUtf16Le));

  std::string be = B("\xFE\xFF\0k\0=\0v");
  EXPECT_EQ(Encoding::kUtf16Be, DetectEncoding(be));
  // The mark is not part of the decoded text; Encode puts it back.
  EXPECT_EQ("k=v", Decode(be, Encoding::kUtf16Be));
  EXPECT_EQ(be, Encode("k=v", Encoding::kUtf16Be));

  // Bytes that are no UTF-8 read as U+FFFD, one for each bad start.
  std::string u8 = "\xEF\xBB\xBFk=\xFF\xC3x";
  EXPECT_EQ(Encoding::kUtf8, DetectEncoding(u8));
  // FF can start nothing and gives one U+FFFD. C3 needs a continuation byte but meets x, so it
  // gives another, and x itself is kept.
  EXPECT_EQ("k=\xEF\xBF\xBD\xEF\xBF\xBDx", Decode(u8, Encoding::kUtf8));
  EXPECT_EQ("\xEF\xBB\xBFk=v", Encode("k=v", Encoding::kUtf8));
  EXPECT_EQ(Encoding::kAnsi, DetectEncoding("[s]\r\n"));
}

TEST(ProfileText, LineBreakCheck) {
  std::string long_value(100000, 'v');
  EXPECT_FALSE(BreaksLines(long_value));
  // Only nine characters follow this CR, so a check that gives up early on a long value would miss
  // it.
  long_value[99990] = '\r';
  EXPECT_TRUE(BreaksLines(long_value));
  EXPECT_TRUE(BreaksLines("a\n"));
  EXPECT_FALSE(BreaksLines(""));
}

}  // namespace
}  // namespace zaridere::platform::profile_text
