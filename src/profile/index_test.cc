// SPDX-License-Identifier: MIT
// Reads of planted texts as the Windows profile service answered them under
// Wine (except where its reading and its own rewrite of a text disagree,
// lines.h: there as the rewrite reads), through the index and through the
// one-pass scan.
#include "profile/index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/lines.h"

namespace zaridere::profile {
namespace {

using Text = std::optional<std::string>;
// Stands for a key that is not there and also for one without '=', like the "k" that ends the last
// row's text; "k=" would instead read as an empty string, which compares unequal to this.
constexpr std::nullopt_t kMissing = std::nullopt;

// Through an index, and checked against the one-pass scan of a first read,
// with the key asked alone and after a name that is no key of the text.
Text Read(std::string_view text, std::string_view section,
          std::string_view key) {
  Index index(text);
  // Both lookups want trimmed names, so a row may ask for t between Ctrl-Z bytes and still get
  // section t. s is null when the text has no such section, as in the row with a NUL-led first
  // line; FindKey gets it unchecked, and that row expects no key back.
  const Index::Section* s = index.FindSection(text, Trim(section));
  std::optional<Index::Key> k = index.FindKey(text, s, Trim(key));
  Text indexed;
  if (k && k->has_value) {
    indexed = std::string(text.substr(k->value_off, k->value_len));
  }
  std::string_view names[2] = {"zz-none", Trim(key)};
  // With first 0 both names are asked and the key's answer is found[1]; with first 1 the key is
  // asked alone and its answer is found[0]. So 1 - first is the key's slot in either round, and
  // the round with zz-none checks that a name without a match leaves the key's answer as it was.
  for (size_t first : {size_t{0}, size_t{1}}) {
    Found found[2];
    Scan(text, Trim(section), names + first, 2 - first, found);
    Text scanned;
    if (found[1 - first].found) scanned = std::string(found[1 - first].value);
    // Compares optionals, so a key that one way finds empty and the other misses counts as a
    // difference. A mismatch is recorded without ending the test, and the index's answer still
    // goes back for the row's own check.
    EXPECT_EQ(indexed, scanned) << "scan of " << key;
  }
  return indexed;
}

// The bytes of a literal, NULs included.
#define B(literal) std::string(literal, sizeof(literal) - 1)

struct ReadCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  Text expect;
};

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
      {"an empty header is no line: its keys are the section's before",
       "a=1\r\n[]\r\nb=2\r\n", "", "b", "2"},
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
  for (const ReadCase& c : cases) {
    EXPECT_EQ(c.expect, Read(c.text, c.section, c.key)) << c.name;
  }
}

// What the Windows layer reads and writes through the model only: texts
// that the services read otherwise than their own rewrite of them reads.
TEST(ProfileText, ServicesReadAlikeAllButNulsAndNamelessHeaders) {
  const struct {
    std::string text;
    bool alike;
  } cases[] = {
      {"", true},
      {"[s]\r\nk=1\r\n", true},
      {"k=[]\r\n[s]x\r\n", true},
      {"[]]\r\n[[]\r\n[ ]x]\r\n", true},
      {B("[s]\r\nk=\0\r\n"), false},
      {"[s]\r\n[]\r\n", false},
      {"k=1\n \t[\x1A ]tail\n", false},
      {"[s]\r[ ]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.alike, ServicesReadAlike(c.text)) << c.text;
  }
}

struct PlainCase {
  const char* name;
  std::string text;
  // Passed on to PlainSection: a text with a second [S] is plain when this is false, giving a=1,
  // and refused when it is true.
  bool single;
  std::optional<std::string> lines;  // "name=value|...", or not plain
};

// What the Windows layer takes from its own read instead of the services':
// only sections that every reader of the file would read alike.
TEST(ProfileText, PlainSectionsAreThoseEveryReaderReadsAlike) {
  // An empty optional, so such a row expects a refusal; "" in its place means a plain section with
  // no lines, as for a missing section or an empty file.
  const std::optional<std::string> kNotPlain;
  const PlainCase cases[] = {
      {"CR LF, quotes kept", "[s]\r\na=1\r\nb=\"q\"\r\n", false, "a=1|b=\"q\""},
      {"LF only, blanks at the ends of lines", "[ s ]\n\n  a=1\t\n", false,
       "a=1"},
      {"no line end at the end", "[s]\r\na=1\r", false, "a=1"},
      {"missing section", "[t]\r\na=1\r\n", false, ""},
      {"lines before the first header are no section", "a=1\r\n", false, ""},
      {"empty file", "", false, ""},
      {"a lone CR", "[s]\ra=1\r\n", false, kNotPlain},
      {"a lone CR after the section", "[s]\r\na=1\r\n[t]\rx=1\r\n", false,
       kNotPlain},
      {"a second section of the name ends the read",
       "[s]\r\na=1\r\n[S]\r\n;c\r", false, "a=1"},
      {"a second section of the name, for a rewrite", "[s]\r\na=1\r\n[S]\r\n",
       true, kNotPlain},
      {"byte-order mark", "\xEF\xBB\xBF[s]\r\na=1\r\n", false, kNotPlain},
      {"a NUL anywhere", B("[t]\r\nx=\0\r\n[s]\r\na=1\r\n"), false, kNotPlain},
      {"blanks around =", "[s]\r\na =1\r\n", false, kNotPlain},
      {"blank after =", "[s]\r\na= 1\r\n", false, kNotPlain},
      {"comment", "[s]\r\n;a=1\r\n", false, kNotPlain},
      {"key without =", "[s]\r\nnoeq\r\n", false, kNotPlain},
      {"control byte", "[s]\r\na=\x01\r\n", false, kNotPlain},
      {"empty name", "[s]\r\n=1\r\n", false, kNotPlain},
      {"a [ line that is no header", "[s]\r\n[x=1\r\n", false, kNotPlain},
      {"what other sections hold", "[t]\r\n ; x = \x01\r\n[s]\r\na=1\r\n",
       false, "a=1"},
  };
  for (const PlainCase& c : cases) {
    std::vector<KeyLine> lines;
    std::optional<std::string> got;
    if (PlainSection(c.text, "s", c.single, &lines)) {
      // Comes before the loop so that a plain section without lines gives "" and not nullopt,
      // which is kept for a refusal.
      got.emplace();
      for (const KeyLine& l : lines) {
        // Each entry holds at least its '=', so got is empty only before the first one and the bar
        // lands between entries.
        if (!got->empty()) *got += "|";
        *got += std::string(l.name) + "=" + std::string(l.value);
      }
    }
    EXPECT_EQ(c.lines, got) << c.name;
  }
}

}  // namespace
}  // namespace zaridere::profile
