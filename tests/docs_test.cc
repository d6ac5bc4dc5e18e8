// SPDX-License-Identifier: MIT
// The documents quote what the library and the tool really do: the worked
// examples of docs/FORMATS.md are written again here and compared, the
// tool's help texts in docs/TOOL.md are compared with its output, and every
// test a document names exists. Linux only: the Windows files differ in
// where they live, not in what they hold.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/run_program.h"
#include "support/session_files.h"
#include "zaridere/zaridere.h"

namespace zaridere::test {
namespace {

const std::string kSource = ZARIDERE_SOURCE_DIR;

std::string Doc(const std::string& name) {
  std::string text = ReadFile(kSource + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The fenced block after "<!-- checked: NAME -->", without its fences.
std::string CheckedBlock(const std::string& doc, const std::string& name) {
  std::string marker = "<!-- checked: " + name + " -->\n```\n";
  size_t at = doc.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no checked block " << name;
    return "";
  }
  at += marker.size();
  size_t end = doc.find("\n```\n", at);
  if (end == std::string::npos) end = doc.size();
  return doc.substr(at, end + 1 - at);
}

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

std::string ReplaceAll(std::string text, const std::string& from,
                       const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "YYYY-MM-DD hh:mm:ss": digits where the pattern has 'd'.
bool IsTimeStamp(const std::string& text) {
  const std::string pattern = "dddd-dd-dd dd:dd:dd";
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// "Suite.Name" with both parts words that start with a capital letter.
bool IsTestName(const std::string& text) {
  size_t dot = text.find('.');
  if (dot == std::string::npos || dot + 1 >= text.size()) return false;
  for (size_t part : {size_t{0}, dot + 1}) {
    if (text[part] < 'A' || text[part] > 'Z') return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != dot && !IsWordChar(text[i])) return false;
  }
  return true;
}

// Every "Suite.Name" of TEST(Suite, Name) and TEST_F(Suite, Name) in text.
void AddDefinedTests(const std::string& text, std::set<std::string>* out) {
  for (const std::string macro : {"TEST(", "TEST_F("}) {
    for (size_t at = text.find(macro); at != std::string::npos;
         at = text.find(macro, at + 1)) {
      if (at > 0 && IsWordChar(text[at - 1])) continue;
      size_t open = at + macro.size();
      size_t comma = text.find(", ", open);
      size_t close = text.find(')', open);
      if (comma == std::string::npos || close == std::string::npos ||
          comma > close) {
        continue;
      }
      out->insert(text.substr(open, comma - open) + "." +
                  text.substr(comma + 2, close - comma - 2));
    }
  }
}

std::string Base64Decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    size_t v = alphabet.find(c);
    if (v == std::string::npos) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

std::string HexDump(const std::string& bytes) {
  std::string out;
  char part[4];
  for (unsigned char b : bytes) {
    std::snprintf(part, sizeof part, "%02X ", b);
    out += part;
  }
  if (!out.empty()) out.back() = '\n';
  return out;
}

// The texts between ".nf" and ".fi" of a manual page, with its escapes
// undone (\e, \-, and \& at a line's start).
std::vector<std::string> ManPageBlocks(const std::string& page) {
  std::vector<std::string> blocks;
  const std::string open = "\n.nf\n";
  for (size_t at = page.find(open); at != std::string::npos;
       at = page.find(open, at + 1)) {
    size_t start = at + open.size();
    size_t end = page.find("\n.fi\n", start);
    if (end == std::string::npos) break;
    std::string text = page.substr(start, end + 1 - start);
    if (text.rfind("\\&", 0) == 0) text.erase(0, 2);
    text = ReplaceAll(text, "\n\\&", "\n");
    text = ReplaceAll(ReplaceAll(text, "\\-", "-"), "\\e", "\\");
    blocks.push_back(text);
  }
  return blocks;
}

// In a configuration and state folder of its own (args: config, state),
// passes a null record to ov_sm_tcp_create, which reports it.
ZR_CHILD_ROLE(report_null_record) {
  setenv("XDG_CONFIG_HOME", args.at(0).c_str(), 1);
  setenv("XDG_STATE_HOME", args.at(1).c_str(), 1);
  ov_sm_tcp_create(nullptr, "localhost", "default");
  return 0;
}

// The lines of one key's block in the Linux registry file.
std::string RegistryBlock(const std::string& file, const std::string& key) {
  std::istringstream in(file);
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') inside = line == "[" + key + "]";
    if (inside) block += line + "\n";
  }
  return block;
}

TEST(Docs, WorkedExamplesAreWhatTheLibraryWrites) {
  const std::string formats = Doc("docs/FORMATS.md");
  SmHandle h{};
  ov_sm_tcp_create(&h, "Example", nullptr);
  std::strcpy(h.item_name, "Greeting");
  DataBuffer in{3, reinterpret_cast<unsigned char*>(const_cast<char*>("abc"))};
  ov_sm_tcp_putdata(&h, &in);
  ASSERT_EQ(h.status, SM_OK);
  std::string id = SessionId("example", "default");
  ASSERT_FALSE(id.empty());
  const std::string documented_id = "1798105080";
  EXPECT_EQ(ReplaceAll(CheckedBlock(formats, "server-file"), documented_id, id),
            WithoutCarriageReturns(ReadFile(ServerFilePath("example"))));
  // The session's tag is drawn afresh for every session.
  std::string session_file =
      WithoutCarriageReturns(ReadFile(SessionFilePath(id)));
  const size_t tag_at = session_file.find("\ntag=");
  ASSERT_NE(tag_at, std::string::npos);
  session_file.replace(tag_at + 5, 16, "5f3c9a01d2e4b678");
  // So is the epoch of the holders' record, with that record.
  const size_t holders_at = session_file.find("\nholders=");
  ASSERT_NE(holders_at, std::string::npos);
  session_file.replace(holders_at + 9, 16, "9d41e07c2b83f516");
  EXPECT_EQ(CheckedBlock(formats, "session-file"), session_file);
  // The host's index names the session by its id and its real tag.
  std::string server = ServerFilePath("example");
  std::string index = WithoutCarriageReturns(
      ReadFile(server.substr(0, server.size() - 4) + ".svi"));
  const std::string tag = WithoutCarriageReturns(ReadFile(SessionFilePath(id)))
                              .substr(tag_at + 5, 16);
  EXPECT_EQ(ReplaceAll(ReplaceAll(CheckedBlock(formats, "session-index"),
                                  documented_id, id),
                       "5f3c9a01d2e4b678", tag),
            index);
  std::string stored = SessionValue("example", "default", "greeting");
  EXPECT_EQ(CheckedBlock(formats, "item-bytes"), HexDump(Base64Decode(stored)));
  ov_sm_tcp_delete(&h);

  // The report key, as a fresh user's configuration gets it.
  std::string config = FreshDirectory("config");
  std::string state = FreshDirectory("state");
  ASSERT_EQ(Child::Start("report_null_record", {config, state}).Wait(), 0);
  std::string registry = ReadFile(config + "/vuvezored/registry");
  EXPECT_EQ(CheckedBlock(formats, "report-key"),
            RegistryBlock(registry, "SoftWare\\Vuvezored\\Error Report"))
      << registry;

  // The log line, with logging switched on by hand.
  config = FreshDirectory("config");
  state = FreshDirectory("state");
  ASSERT_EQ(mkdir((config + "/vuvezored").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(config + "/vuvezored/registry",
                        "[SoftWare]\n[SoftWare\\Vuvezored]\n"
                        "[SoftWare\\Vuvezored\\Error Report]\n"
                        "\"LOG_FLAG\"=\"t\"\n"));
  ASSERT_EQ(Child::Start("report_null_record", {config, state}).Wait(), 0);
  std::string log = ReadFile(state + "/vuvezored/raver.log");
  std::string documented = CheckedBlock(formats, "log-line");
  ASSERT_GT(log.size(), 19u);
  EXPECT_TRUE(IsTimeStamp(log.substr(0, 19))) << log;
  EXPECT_TRUE(IsTimeStamp(documented.substr(0, 19))) << documented;
  // The block shows the line without its CR, which the page states.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  EXPECT_EQ(documented.substr(19),
            log.substr(19, log.size() - 21).append("\n"));
}

TEST(Docs, ToolHelpIsWhatTheToolPrints) {
  const std::string tool_doc = Doc("docs/TOOL.md");
  struct Case {
    const char* block;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"help", {"--help"}},
      {"help shell", {"shell", "--help"}},
      {"help inspect", {"inspect", "--help"}},
      {"help report", {"report", "--help"}},
      {"help log", {"log", "--help"}},
      {"help clean", {"clean", "--help"}},
      {"help demo", {"demo", "--help"}},
      {"help doctor", {"doctor", "--help"}},
  };
  // The manual page the build made: one verbatim block per help text, and
  // the exit codes once, at the end.
  std::vector<std::string> man_blocks =
      ManPageBlocks(ReadFile(ZARIDERE_MAN_PAGE));
  ASSERT_EQ(man_blocks.size(), std::size(cases) + 1) << ZARIDERE_MAN_PAGE;
  const std::string exit_codes = man_blocks.back();
  EXPECT_EQ(exit_codes.rfind("Exit codes:\n", 0), 0u) << exit_codes;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.block);
    ProgramResult r = RunProgram(SiblingProgram(ZARIDERE_TOOL_NAME), c.args);
    EXPECT_EQ(r.exit_code, 0);
    // The last line of a help text is followed by one empty line.
    EXPECT_EQ(CheckedBlock(tool_doc, c.block), r.out);
    EXPECT_EQ(man_blocks[i] + exit_codes, r.out);
  }
}

// What a transcript's command line feeds the tool: printf's text with its
// escapes undone (\n and \\ are all the pages use).
std::string PrintfText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every block marked "transcript": its first line is
// "$ printf 'TEXT' | zaridere ARGS", the rest what the tool prints for it.
TEST(Docs, ToolTranscriptsAreWhatTheToolPrints) {
  const std::string tool_doc = Doc("docs/TOOL.md");
  const std::string marker = "<!-- checked: transcript ";
  int checked = 0;
  for (size_t at = tool_doc.find(marker); at != std::string::npos;
       at = tool_doc.find(marker, at + 1)) {
    const size_t name_end = tool_doc.find(" -->", at);
    ASSERT_NE(name_end, std::string::npos);
    const std::string name = tool_doc.substr(at + 14, name_end - at - 14);
    SCOPED_TRACE(name);
    std::string block = CheckedBlock(tool_doc, name);
    const size_t line_end = block.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    const std::string command = block.substr(0, line_end);
    const std::string printf_start = "$ printf '";
    const std::string pipe = "' | zaridere ";
    const size_t pipe_at = command.find(pipe);
    ASSERT_EQ(command.rfind(printf_start, 0), 0u) << command;
    ASSERT_NE(pipe_at, std::string::npos) << command;
    const std::string input = PrintfText(
        command.substr(printf_start.size(), pipe_at - printf_start.size()));
    std::vector<std::string> args;
    std::istringstream words(command.substr(pipe_at + pipe.size()));
    for (std::string w; words >> w;) args.push_back(w);
    ProgramResult r =
        RunProgram(SiblingProgram(ZARIDERE_TOOL_NAME), args, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(block.substr(line_end + 1), r.out);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// The manual page ends in ENVIRONMENT, FILES and SEE ALSO: the first names
// every variable the library reads (and no variable of the tests), the
// last only documents there are.
TEST(Docs, TheManualPageNamesItsEnvironmentFilesAndDocuments) {
  const std::string page = ReadFile(ZARIDERE_MAN_PAGE);
  const size_t exit_status = page.find(".SH \"EXIT STATUS\"\n");
  const size_t environment = page.find(".SH ENVIRONMENT\n");
  const size_t files = page.find(".SH FILES\n");
  const size_t see_also = page.find(".SH \"SEE ALSO\"\n");
  ASSERT_NE(see_also, std::string::npos) << page;
  EXPECT_LT(exit_status, environment);
  EXPECT_LT(environment, files);
  EXPECT_LT(files, see_also);
  const std::string environment_text =
      page.substr(environment, files - environment);
  std::set<std::string> read;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(kSource + "/src")) {
    const std::string path = entry.path().string();
    if (path.find("_test.") != std::string::npos) continue;
    const std::string text = ReadFile(path);
    const std::string call = "getenv(\"";
    for (size_t at = text.find(call); at != std::string::npos;
         at = text.find(call, at + 1)) {
      const size_t start = at + call.size();
      read.insert(text.substr(start, text.find('"', start) - start));
    }
  }
  read.insert("ZARIDERE_DEBUG");
  EXPECT_GE(read.size(), 6u);
  for (const std::string& name : read) {
    EXPECT_TRUE(
        environment_text.find("\n.B " + name + "\n") != std::string::npos ||
        environment_text.find("\n.B " + name + "=") != std::string::npos)
        << name;
  }
  EXPECT_EQ(page.find("ZARIDERE_TIMEOUT_MULTIPLIER"), std::string::npos);
  const std::string see_also_text = page.substr(see_also);
  int documents = 0;
  for (size_t at = see_also_text.find("\\fI"); at != std::string::npos;
       at = see_also_text.find("\\fI", at + 1)) {
    const size_t end = see_also_text.find("\\fR", at);
    const std::string name = see_also_text.substr(at + 3, end - at - 3);
    if (name.size() < 3 || name.substr(name.size() - 3) != ".md") continue;
    ++documents;
    EXPECT_TRUE(FileExists(kSource + "/docs/" + name) ||
                FileExists(kSource + "/" + name))
        << name;
  }
  EXPECT_GE(documents, 5);
}

TEST(Docs, EveryNamedTestExists) {
  std::set<std::string> defined;
  for (const char* folder : {"/src", "/tests"}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(kSource + folder)) {
      std::string path = entry.path().string();
      if (path.size() < 8 || path.substr(path.size() - 8) != "_test.cc") {
        continue;
      }
      AddDefinedTests(ReadFile(path), &defined);
    }
  }
  int checked = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(kSource + "/docs")) {
    std::string text = ReadFile(entry.path().string());
    for (size_t open = text.find('`'); open != std::string::npos;) {
      size_t close = text.find('`', open + 1);
      if (close == std::string::npos) break;
      std::string name = text.substr(open + 1, close - open - 1);
      open = text.find('`', close + 1);
      // File names such as `FORMATS.md` are not tests.
      if (!IsTestName(name) || name.substr(name.size() - 3) == ".md") {
        continue;
      }
      ++checked;
      EXPECT_EQ(defined.count(name), 1u)
          << entry.path().filename() << " names " << name;
    }
  }
  EXPECT_GT(checked, 10);
}

TEST(Docs, TheReadmeLeadsToEveryDocumentAndGivesTheTwoCommands) {
  const std::string readme = Doc("README.md");
  EXPECT_NE(readme.find("```\n./build.sh demo\n./build.sh test\n```\n"),
            std::string::npos);
  for (const auto& entry :
       std::filesystem::directory_iterator(kSource + "/docs")) {
    std::string link = "(docs/" + entry.path().filename().string() + ")";
    EXPECT_NE(readme.find(link), std::string::npos) << link;
  }
}

}  // namespace
}  // namespace zaridere::test
#endif
