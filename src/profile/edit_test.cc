// SPDX-License-Identifier: MIT
// Rewrites of planted texts as the Windows profile service answered them
// under Wine, and the index a write carries over. Where the service's
// reading of a text and its own rewrite of it disagree (lines.h), the text
// is rewritten as the rewrite reads: a NUL-led line without '=', which the
// service writes once as an empty line and drops at its next write, goes
// at once and leaves the lines after it as they are.
#include "profile/edit.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "profile/index.h"
#include "profile/lines.h"
#include "support/tidy_and_messy.h"

namespace zaridere::profile {
namespace {

// The text after one write; the text itself when nothing changes.
std::string Rewrite(std::string_view text, const char* section, const char* key,
                    const char* value) {
  Index index(text);
  Edit edit{key, value};
  Edited out;
  if (!Apply(text, index, section, &edit, 1, &out)) return std::string(text);
  return std::string(out.bytes.get(), out.size);
}

// The bytes of a literal, NULs included.
#define B(literal) std::string(literal, sizeof(literal) - 1)

struct RewriteCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  const char* value;
  std::string expect;
};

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
       "[s]\r\n=1\r\nk=w\r\n=e\r\nm=a\r\n"},
      {"a NUL-led first line", B("\0\0\0[s]\r\nk=1\r\n"), "s", "j", "2",
       "k=1\r\n[s]\r\nj=2\r\n"},
      {"NUL-ended names and values",
       B("[a\0b]\r\nab\0c=1\r\nm=x\0y\r\n[\0q]\r\nz=2\r\n"), "a", "n", "3",
       "[a]\r\nab=1\r\nm=x\r\nz=2\r\nn=3\r\n"},
      {"empty names in a row",
       "[s]\r\n=a\r\n=b\r\nk=1\r\n=c\r\n\r\n=d\r\n[t]\r\n=e\r\n", "s", "k", "2",
       "[s]\r\n=a\r\nk=2\r\n=c\r\n[t]\r\n=e\r\n"},
      {"empty headers are no lines", "a=1\r\n[]\r\nb=2\r\n[ ]\r\nc=3\r\n", "",
       "d", "4", "a=1\r\nb=2\r\nc=3\r\nd=4\r\n"},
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
  std::mt19937 rng(2024);
  auto pick = [&](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  const char* sections[] = {"", "svc", "other", "Svc", "new1", "new2"};
  for (int round = 0; round < 200; ++round) {
    std::string text = "pre=1\r\n[svc]\r\nlinkcount=1\r\n[other]\r\nk=v\r\n";
    if (round % 3 == 0) text = "";
    auto index = std::make_unique<Index>(text);
    for (int step = 0; step < 40; ++step) {
      const char* section = sections[pick(6)];
      std::string keys[2] = {"k" + std::to_string(pick(6)),
                             "k" + std::to_string(pick(6)) + "_length"};
      std::string values[2] = {std::string(pick(40), 'a' + pick(26)),
                               std::to_string(pick(1000))};
      Edit edits[2] = {{keys[0].c_str(), values[0].c_str()},
                       {keys[1].c_str(), values[1].c_str()}};
      Edited out;
      if (!Apply(text, *index, section, edits, 1 + pick(2), &out)) continue;
      text.assign(out.bytes.get(), out.size);
      ASSERT_NE(nullptr, out.index) << "a splice into its own form";
      index = std::move(out.index);
      Index fresh(text);
      ASSERT_TRUE(fresh.canonical());
      for (const char* s : sections) {
        const Index::Section* a = index->FindSection(text, s);
        const Index::Section* b = fresh.FindSection(text, s);
        ASSERT_EQ(a == nullptr, b == nullptr) << s;
        if (a == nullptr) continue;
        EXPECT_EQ(b->header_start, a->header_start);
        EXPECT_EQ(b->body_end, a->body_end);
        for (int k = 0; k < 6; ++k) {
          for (const std::string& name :
               {"k" + std::to_string(k), "K" + std::to_string(k) + "_LENGTH"}) {
            std::optional<Index::Key> x = index->FindKey(text, a, name);
            std::optional<Index::Key> y = fresh.FindKey(text, b, name);
            ASSERT_EQ(x.has_value(), y.has_value()) << s << " " << name;
            if (!x) continue;
            EXPECT_EQ(y->line_start, x->line_start);
            EXPECT_EQ(y->line_end, x->line_end);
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
  ASSERT_TRUE(Apply(text, index, "svc", edits, 4, &out));
  EXPECT_EQ(
      "[svc]\r\nlinkcount=1\r\nitem_length=16\r\nitem=Q1MwTAMAAABhYmM=\r\n",
      std::string(out.bytes.get(), out.size));
  // Deletions go through the whole model, with the same result.
  Edit with_delete[] = {{"item", "x"}, {"linkcount", nullptr}};
  Edited deleted;
  ASSERT_TRUE(Apply(text, index, "svc", with_delete, 2, &deleted));
  EXPECT_EQ("[svc]\r\nitem=x\r\n",
            std::string(deleted.bytes.get(), deleted.size));
}

// A key's value through an index and through the one-pass scan, which
// must agree; nullopt when it is missing.
std::optional<std::string> ValueOf(std::string_view text,
                                   std::string_view section,
                                   std::string_view key) {
  Index index(text);
  std::optional<Index::Key> k =
      index.FindKey(text, index.FindSection(text, section), key);
  std::optional<std::string> indexed;
  if (k && k->has_value) {
    indexed = std::string(text.substr(k->value_off, k->value_len));
  }
  Found found;
  Scan(text, section, &key, 1, &found);
  std::optional<std::string> scanned;
  if (found.found) scanned = std::string(found.value);
  EXPECT_EQ(indexed, scanned) << "scan of " << key;
  return indexed;
}

struct PlantedNulCase {
  const char* name;
  std::string text;
  const char* before;  // what "d"/"k" reads before the write
  std::string expect;  // the text after the write of k_length and k
};

// A name or value ends at its first NUL and is trimmed after that cut, on
// reading and on rewriting alike: a write finds the key that the reads
// before and after it find, and what it wrote is what is read next.
TEST(ProfileText, WritesAndReadsTakeANameToTheSameEnd) {
  const std::string tail = "k_length=3\r\nk=new\r\n";
  const PlantedNulCase cases[] = {
      {"a blank before a NUL in a key", B("[d]\r\nk \0=old\r\n"), "old",
       "[d]\r\nk=new\r\nk_length=3\r\n"},
      {"a tab before a NUL in a key", B("[d]\r\nk\t\0x=old\r\n"), "old",
       "[d]\r\nk=new\r\nk_length=3\r\n"},
      {"Ctrl-Z before a NUL in a key", B("[d]\r\nk\x1A\0=old\r\n"), "old",
       "[d]\r\nk=new\r\nk_length=3\r\n"},
      {"a NUL right after a key", B("[d]\r\nk\0 =old\r\n"), "old",
       "[d]\r\nk=new\r\nk_length=3\r\n"},
      {"a blank before a NUL in a section", B("[d \0]\r\nk=old\r\n"), "old",
       "[d]\r\nk=new\r\nk_length=3\r\n"},
      {"a blank before a NUL in a length key",
       B("[d]\r\nk_length \0=16\r\nk=old\r\n"), "old",
       "[d]\r\nk_length=3\r\nk=new\r\n"},
      {"a blank before a NUL in a value", B("[d]\r\nk=old \0x\r\n"), "old",
       "[d]\r\nk=new\r\nk_length=3\r\n"},
      {"blanks before a NUL in another section",
       B("[e\t\0]\r\nk=e\r\n[d]\r\nj \0=1\r\n"), nullptr,
       "[e]\r\nk=e\r\n[d]\r\nj=1\r\n" + tail},
  };
  for (const PlantedNulCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.before != nullptr ? std::optional<std::string>(c.before)
                                  : std::nullopt,
              ValueOf(c.text, "d", "k"));
    Index index(c.text);
    const Edit put[] = {{"k_length", "3"}, {"k", "new"}};
    Edited out;
    ASSERT_TRUE(Apply(c.text, index, "d", put, 2, &out));
    const std::string after(out.bytes.get(), out.size);
    EXPECT_EQ(c.expect, after);
    EXPECT_EQ("new", ValueOf(after, "d", "k"));
    EXPECT_EQ("3", ValueOf(after, "d", "k_length"));
  }
}

struct RereadCase {
  const char* name;
  std::string text;
  const char* key;                   // of section "d"
  std::optional<std::string> value;  // what it reads
  std::vector<std::string> listed;   // the keys of "d", in order
};

// Where the services read a text otherwise than their own rewrite of it
// reads, the model reads it as the rewrite does: a write elsewhere in the
// text changes no key of "d", and no listing of its keys.
TEST(ProfileText, ReadsATextAsItsRewriteReadsIt) {
  const RereadCase cases[] = {
      {"blanks before a NUL in a key",
       B("[d]\r\nk \t\0x=1\r\n"),
       "k",
       "1",
       {"k"}},
      {"blanks before a NUL in a value",
       B("[d]\r\nk=1 \0x\r\n"),
       "k",
       "1",
       {"k"}},
      {"blanks before a NUL in a header",
       B("[d \0x]\r\nk=1\r\n"),
       "k",
       "1",
       {"k"}},
      {"a header that names no section",
       "[d]\r\nk=1\r\n[ ]\r\nj=2\r\n",
       "j",
       "2",
       {"k", "j"}},
      {"a NUL-led line without =",
       B("[d]\r\nk=1\r\n\0x\r\n=2\r\n"),
       "",
       "2",
       {"k", ""}},
      {"a name the NUL empties after an empty one",
       B("[d]\r\n=1\r\n\0x=2\r\nk=3\r\n"),
       "",
       "1",
       {"", "k"}},
  };
  for (const RereadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = [](std::string_view text) {
      std::vector<std::string_view> names;
      KeysOf(text, "d", &names);
      return std::vector<std::string>(names.begin(), names.end());
    };
    EXPECT_EQ(c.value, ValueOf(c.text, "d", c.key));
    EXPECT_EQ(c.listed, listed(c.text));
    const std::string after = Rewrite(c.text, "other", "x", "1");
    ASSERT_NE(c.text, after);
    EXPECT_EQ(c.value, ValueOf(after, "d", c.key)) << after;
    EXPECT_EQ(c.listed, listed(after)) << after;
  }
}

struct SpliceCase {
  const char* name;
  std::string text;
  const char* section;
  bool ok;
  const char* body;      // where the body starts (found), or null
  const char* body_end;  // the text at its end, or null for the text's end
};

// Where the Windows layer may put a section's lines in place of the old
// ones, leaving every other byte of the file as it is.
TEST(ProfileText, SplicesOnlyIntoTextsThatRewriteAsThemselves) {
  const std::string three = "[a]\r\nx=1\r\n[s]\r\nk=v\r\n[b]\r\ny=2\r\n";
  const SpliceCase cases[] = {
      {"empty text", "", "s", true, nullptr, nullptr},
      {"between sections", three, "s", true, "k=v", "[b]"},
      {"first of two of the name", "[s]\r\nk=1\r\n[S]\r\nk=2\r\n", "S", true,
       "k=1", "[S]"},
      {"last section", "[a]\r\nx=1\r\n[s]\r\n", "s", true, "", nullptr},
      {"missing section", "[a]\r\nx=1\r\n", "s", true, nullptr, nullptr},
      {"key without =", "noeq\r\n[s]\r\nk=v\r\n", "s", true, "k=v", nullptr},
      {"LF only", "[s]\nk=v\n", "s", false, nullptr, nullptr},
      {"no line end at the end", "[s]\r\nk=v", "s", false, nullptr, nullptr},
      {"a byte past ASCII", "[a]\r\nx=\xE9\r\n", "s", false, nullptr, nullptr},
      {"a control byte", "[a]\r\nx=\x1A\r\n", "s", false, nullptr, nullptr},
      {"empty name", "[a]\r\n=1\r\n", "s", false, nullptr, nullptr},
      {"blank line", "[a]\r\n\r\nx=1\r\n", "s", false, nullptr, nullptr},
      {"blanks around =", "[a]\r\nx = 1\r\n", "s", false, nullptr, nullptr},
      {"blanks in a header", "[ a]\r\n", "s", false, nullptr, nullptr},
      {"section with blanks", three, " s", false, nullptr, nullptr},
      {"section past ASCII", three, "\xE9", false, nullptr, nullptr},
      {"empty section", three, "", false, nullptr, nullptr},
  };
  for (const SpliceCase& c : cases) {
    SpliceSite site;
    ASSERT_EQ(c.ok, FindSpliceSite(c.text, c.section, &site)) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(c.body != nullptr, site.found) << c.name;
    if (c.body == nullptr) continue;
    const size_t body = *c.body == '\0' ? c.text.size() : c.text.find(c.body);
    const size_t end =
        c.body_end == nullptr ? c.text.size() : c.text.rfind(c.body_end);
    EXPECT_EQ(body, site.body) << c.name;
    EXPECT_EQ(end, site.body_end) << c.name;
  }
}

// A text, the index its last write carried over (null: none), and whether
// a write of ours made it.
struct Version {
  std::string text;
  std::unique_ptr<Index> index;
  bool ours = false;
};

// One write as the POSIX layer makes it: through the carried index, or an
// index of the whole text when the text is ours, or else (a text seen for
// the first time) through an index of only the names the write needs.
void Write(Version* v, const char* section, const char* key,
           const char* value) {
  const std::string_view names[1] = {key != nullptr ? Trim(key) : ""};
  Index fresh;
  const Index* index = v->index.get();
  if (index == nullptr) {
    fresh = v->ours ? Index(v->text)
                    : Index(v->text, Index::Wanted{Trim(section), names, 1});
    index = &fresh;
  }
  const Edit edit{key, value};
  Edited out;
  if (!Apply(v->text, *index, section, &edit, 1, &out)) return;
  v->text.assign(out.bytes.get(), out.size);
  v->index = std::move(out.index);
  v->ours = true;
}

// A text in the written form and a messy spelling of the same lines (LF or
// CR ends, blank lines, blanks around lines) must give the same text after
// any write that changes something: the second is rewritten whole, the first
// has only its changed line spliced in.
TEST(ProfileText, EditsOfTidyAndMessyTextsAgree) {
  std::mt19937 rng(2024);
  auto pick = [&](std::initializer_list<const char*> options) {
    return options.begin()[rng() % options.size()];
  };
  int carried = 0;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const test::TidyAndMessy texts = test::RandomTidyAndMessy(rng);
    Version tidy;
    tidy.text = texts.tidy;
    Version messy;
    messy.text = texts.messy;
    for (int op = 0; op < 3; ++op) {
      const char* section = pick({"a", "A", "b", "c", "", "new"});
      const char* key = pick({"k", "K", "x", "k2", "fresh", nullptr});
      const char* value = pick({"1", "v2", "  lead", "", nullptr});
      const std::string tidy_before = tidy.text;
      const std::string messy_before = messy.text;
      Write(&tidy, section, key, value);
      Write(&messy, section, key, value);
      if (messy.text == messy_before) {
        // Nothing changed in the messy text: nothing may change in the tidy
        // one either.
        ASSERT_EQ(tidy_before, tidy.text);
      } else {
        ASSERT_EQ(tidy.text, messy.text) << "messy was:\n" << messy_before;
      }
      // The index carried over agrees with one made afresh.
      if (tidy.index != nullptr) {
        ++carried;
        const Index fresh(tidy.text);
        for (const char* k : {"k", "x", "k2", "fresh", "pad1"}) {
          for (const char* s : {"a", "b", "c", "", "new"}) {
            auto key_in = [&](const Index& index) {
              std::optional<Index::Key> found =
                  index.FindKey(tidy.text, index.FindSection(tidy.text, s), k);
              return found ? std::string(tidy.text.substr(found->value_off,
                                                          found->value_len))
                           : std::string("-");
            };
            ASSERT_EQ(key_in(fresh), key_in(*tidy.index)) << s << "/" << k;
          }
        }
      }
    }
  }
  EXPECT_GT(carried, 50);
}

TEST(ProfileText, SplicedSectionsLeaveEveryOtherByte) {
  const KeyLine two[] = {{"k", "w"}, {"n", "1"}};
  const struct {
    const char* name;
    std::string text;
    size_t count;
    std::string expect;
  } cases[] = {
      {"between sections", "[a]\r\nx=1\r\n[s]\r\nk=v\r\n[b]\r\ny=2\r\n", 2,
       "[a]\r\nx=1\r\n[s]\r\nk=w\r\nn=1\r\n[b]\r\ny=2\r\n"},
      {"missing section", "[a]\r\nx=1\r\n", 2,
       "[a]\r\nx=1\r\n[s]\r\nk=w\r\nn=1\r\n"},
      {"empty text", "", 2, "[s]\r\nk=w\r\nn=1\r\n"},
      {"no lines left", "[s]\r\nk=v\r\n[b]\r\n", 0, "[s]\r\n[b]\r\n"},
  };
  for (const auto& c : cases) {
    SpliceSite site;
    ASSERT_TRUE(FindSpliceSite(c.text, "s", &site)) << c.name;
    Edited out;
    ASSERT_TRUE(SpliceSection(c.text, site, "s", two, c.count, &out));
    EXPECT_EQ(c.expect, std::string(out.bytes.get(), out.size)) << c.name;
  }
}

}  // namespace
}  // namespace zaridere::profile
