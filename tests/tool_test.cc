// SPDX-License-Identifier: MIT
// The zaridere tool, run as a program the way scripts and people run it.
// This test program binds handles of its own through the library, so that
// a session outlives the tool's processes and can be examined and damaged
// between runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/run_program.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "support/world.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#endif

namespace zaridere::test {
namespace {

ProgramResult RunTool(const std::vector<std::string>& args,
                      const std::string& input = "") {
  return RunProgram(SiblingProgram(ZARIDERE_TOOL_NAME), args, input);
}

// Replaces the value of the first line "key=..." in profile text, or drops
// the line when value is null. Session files start with their section
// line, so a key always follows a line feed.
std::string SetKey(const std::string& text, const std::string& key,
                   const char* value) {
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no key " << key << " in\n" << text;
    return text;
  }
  ++at;
  size_t end = text.find_first_of("\r\n", at);
  if (end == std::string::npos) end = text.size();
  if (value != nullptr) {
    return text.substr(0, at) + key + "=" + value + text.substr(end);
  }
  size_t next = text.find('\n', at);
  return text.substr(0, at) +
         (next == std::string::npos ? "" : text.substr(next + 1));
}

TEST(ToolCommandLine, HelpAndUsageErrorsHaveTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* in_output;  // expected in stdout (0) or stderr (2)
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: zaridere COMMAND"},
      {{"help"}, 0, "Exit codes:"},
      {{"help", "inspect"}, 0, "Usage: zaridere inspect"},
      {{"shell", "--help"}, 0, "Usage: zaridere shell"},
      {{"inspect", "--help"}, 0, "problems: N"},
      {{"report", "-h"}, 0, "Usage: zaridere report"},
      {{"demo", "--help"}, 0, "Usage: zaridere demo"},
      {{"--version"}, 0, "zaridere " ZARIDERE_VERSION "\n"},
      {{"--version", "x"}, 2, "takes no arguments"},
      {{"version", "--help"}, 0, "  --version "},
      {{}, 2, "Usage: zaridere COMMAND"},
      {{"frob"}, 2, "no such command: frob"},
      {{"help", "frob"}, 2, "no such command: frob"},
      {{"help", "--help"}, 0, "Usage: zaridere COMMAND"},
      {{"help", "help"}, 0, "help [COMMAND]"},
      {{"help", "log"}, 0, "Usage: zaridere log on|off [FILE]"},
      {{"help", "shell", "inspect"}, 2, "takes one COMMAND"},
      {{"log"}, 2, "needs on or off"},
      {{"log", "maybe"}, 2, "needs on or off, not maybe"},
      {{"log", "on", "relative.log"}, 2, "must be an absolute path"},
      {{"log", "on", "/a", "/b"}, 2, "at most a FILE"},
      {{"inspect", "--contents", "--contents"}, 2, "--contents given twice"},
      {{"inspect", "--cut", "0"}, 2, "--cut needs a number above 0"},
      {{"inspect", "--cut", "9x"}, 2, "--cut needs a number above 0"},
      {{"shell", "--bogus", "x"}, 2, "unknown option --bogus"},
      {{"shell", "--host"}, 2, "--host needs a value"},
      {{"shell", "--host", "a", "--host=b"}, 2, "--host given twice"},
      {{"inspect", "stray"}, 2, "unexpected argument stray"},
      {{"report", "--host", "x"}, 2, "unknown option --host"},
      {{"demo", "now"}, 2, "unexpected argument now"},
      {{"clean", "--help"}, 0, "Usage: zaridere clean"},
      {{"clean", "now"}, 2, "unexpected argument now"},
      {{"clean", "--dry-run", "--dry-run"}, 2, "--dry-run given twice"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("zaridere" + shown);
    ProgramResult r = RunTool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const std::string& where = c.exit_code == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.in_output), std::string::npos) << where;
    // An error names the tool first, the way other programs' errors do.
    if (c.exit_code != 0 && !c.args.empty()) {
      EXPECT_EQ(r.err.rfind("zaridere: ", 0), 0u) << r.err;
    }
    // The command an error's last line suggests shows help.
    const std::string hint = "Run 'zaridere ";
    size_t at = r.err.rfind(hint);
    if (c.exit_code != 0 && !c.args.empty() && at != std::string::npos) {
      at += hint.size();
      std::vector<std::string> words;
      for (size_t end;
           (end = r.err.find_first_of(" '", at)) != std::string::npos;
           at = end + 1) {
        words.push_back(r.err.substr(at, end - at));
        if (r.err[end] == '\'') break;
      }
      ProgramResult help = RunTool(words);
      EXPECT_EQ(help.exit_code, 0) << r.err << help.err;
      EXPECT_EQ(help.out.rfind("Usage: zaridere ", 0), 0u) << help.out;
    }
  }
}

TEST(ToolShell, ScriptPrintsOneOutcomePerCommand) {
  std::string host = "Shell" + UniqueName("s");
  std::string other = UniqueName("other");
  Bound holder(host, "default");
  std::string script =
      "put Greeting abc\n"
      "get GREETING\n"
      "get missing\n"
      "# comments and empty lines print nothing\n"
      "\n"
      "put \"\" text with  blanks \r\n"
      "get lastselected\n"
      "put empty\n"
      "get empty\n"
      "status\n"
      "rebind " +
      other +
      " elsewhere\n"
      "status\n"
      "get greeting\n"
      "rebind " +
      host +
      "\n"
      "get greeting\n"
      "delete\n"
      "get greeting\n"
      "put greeting x\n"
      "status\n"
      "quit\n"
      "put never run\n";
  ProgramResult r = RunTool({"shell", "--host", host}, script);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ok 0\n"
            "abc\nok 0\n"
            "SM_NO_DATA 2507\n"
            "ok 0\n"
            "text with  blanks \nok 0\n"
            "ok 0\n"
            "SM_NO_DATA 2507\n"
            "bound " +
                AsciiLower(host) +
                " default connected\nSM_NO_DATA 2507\n"
                "ok 0\n"
                "bound " +
                other +
                " elsewhere connected\nok 0\n"
                "SM_NO_DATA 2507\n"
                "ok 0\n"
                "abc\nok 0\n"
                "ok 0\n"
                "SM_BAD_ARGUMENT 3\n"
                "SM_BAD_ARGUMENT 3\n"
                "unbound\nSM_BAD_ARGUMENT 3\n"
                "ok 0\n");
  // The item is in the files exactly as the library stores it, and the
  // shell's put is seen by this other process.
  EXPECT_EQ(SessionValue(AsciiLower(host), "default", "greeting"),
            "Q1MwTAMAAABhYmM=");
  EXPECT_EQ(SessionValue(AsciiLower(host), "default", "greeting_length"), "16");
  EXPECT_EQ(holder.Get("greeting"), "abc");
  EXPECT_EQ(holder.Get("never"), NoData());
}

TEST(ToolShell, ItemBytesPassUnchangedThroughFilesAndStandardOutput) {
  std::string host = UniqueName("bytes");
  Bound holder(host, "default");
  std::string dir = FreshDirectory("bytes");
  std::string bytes("line\r\nnext\n\0\x01\x7f\x80\xff end", 20);
  std::string in = dir + Sep() + "in.bin";
  std::string out = dir + Sep() + "out.bin";
  ASSERT_TRUE(WriteFile(in, bytes));
  ProgramResult r = RunTool({"shell", "--host", host},
                            "put bin @" + in + "\nget bin >" + out +
                                "\nget BIN\nget missing @" + out + ".none\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok 0\nok 0\n" + bytes + "\nok 0\nSM_NO_DATA 2507\n");
  EXPECT_EQ(ReadFile(out), bytes);
  EXPECT_FALSE(FileExists(out + ".none"));
  EXPECT_EQ(holder.Get("bin"), bytes);
}

TEST(ToolShell, MalformedCommandsPrintAnErrorAndTheShellGoesOn) {
  std::string host = UniqueName("bad");
  const std::string long_name(600, 'n');
  const char* const lines[] = {
      "frob",
      "put",
      "get",
      "put \"unclosed text",
      "put \"name\"text",
      "get name <file",
      "get name >",
      "delete now",
      "status please",
      "put x @",
      "put x @no-such-folder/no-such-file",
  };
  std::string script;
  for (const char* l : lines) script += std::string(l) + "\n";
  script += "put " + long_name + " x\n";
  script += "put fine x\n";
  ProgramResult r = RunTool({"shell", "--host", host}, script);
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    out.push_back(r.out.substr(pos, end - pos));
    pos = end + 1;
  }
  const size_t errors = std::size(lines) + 1;
  ASSERT_EQ(out.size(), errors + 1) << r.out;
  for (size_t i = 0; i < errors; ++i) {
    EXPECT_EQ(out[i].rfind("error: ", 0), 0u)
        << (i < std::size(lines) ? lines[i] : "long name") << " -> " << out[i];
  }
  EXPECT_EQ(out.back(), "ok 0");
}

TEST(ToolInspect, ListsTheSessionWithItemSizes) {
  std::string host = UniqueName("list");
  Bound holder(host, "Svc");
  std::string dir = FreshDirectory("list");
  std::string big = dir + Sep() + "big.bin";
  ASSERT_TRUE(WriteFile(big, std::string(3000, 'z') + "tail"));
  ProgramResult put = RunTool({"shell", "--host", host, "--service", "SVC"},
                              "put greeting abc\nput big @" + big +
                                  "\nput empty\nput semi;colon abc\n");
  ASSERT_EQ(put.out, "ok 0\nok 0\nok 0\nok 0\n") << put.err;
  std::string id = SessionId(host, "svc");
  std::string big_stored = SessionValue(host, "svc", "big_length");
  ASSERT_NE(big_stored, "");

  ProgramResult r = RunTool({"inspect", "--host", host});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // What stands beside the count depends on the system; the holder test
  // checks it.
  EXPECT_NE(r.out.find("host " + host + " (" + host +
                       ".svr)\n"
                       "  service svc: session " +
                       id + " (" + id + ".svc)\n    linkcount 1; "),
            std::string::npos)
      << r.out;
  const std::string expected =
      "    item greeting: stored 16, decoded 3\n"
      "    item big: stored " +
      big_stored +
      ", decoded 3004\n"
      "    item empty: stored 12, decoded 0\n"
      "      note: empty item: a get answers SM_NO_DATA\n"
      "    item semi%3bcolon (\"semi;colon\"): stored 16, decoded 3\n"
      "problems: 0\n";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("session directory " + SessionDir() + "\n", 0), 0u)
      << r.out;

  // The whole directory lists the host too.
  ProgramResult all = RunTool({"inspect"});
  EXPECT_NE(all.out.find("host " + host + " (" + host +
                         ".svr)\n  service svc: "
                         "session " +
                         id),
            std::string::npos)
      << all.out;

  const std::string never = UniqueName("never");
  ProgramResult none = RunTool({"inspect", "--host", never});
  EXPECT_EQ(none.exit_code, 1);
  // Said once, as an error.
  const std::string message =
      "zaridere: inspect: no server file " + never + ".svr";
  const size_t said = none.err.find(message);
  ASSERT_NE(said, std::string::npos) << none.err;
  EXPECT_EQ(none.err.find("no server file", said + message.size()),
            std::string::npos)
      << none.err;
  EXPECT_EQ(none.out.find("no server file"), std::string::npos) << none.out;
}

#if !defined(_WIN32)
// A host whose server file name would pass 255 bytes is stored under a
// shortened name; inspect must find that file from the host as given.
// (Wine cannot store such a file, so this runs on Linux only.)
TEST(ToolInspect, FindsTheServerFileOfAShortenedHost) {
  // 256 bytes: with ".svr" past 255, and still a lock name that fits.
  std::string host = UniqueName("long");
  host += std::string(256 - host.size(), 'h');
  Bound holder(host, "svc");
  ProgramResult put = RunTool({"shell", "--host", host, "--service", "svc"},
                              "put greeting abc\n");
  ASSERT_EQ(put.out, "ok 0\n") << put.err;

  ProgramResult r = RunTool({"inspect", "--host", host});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  size_t at = r.out.find("\nhost ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string host_line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at);
  size_t open = host_line.find('(');
  size_t close = host_line.find(".svr)");
  ASSERT_NE(close, std::string::npos) << host_line;
  EXPECT_LE(close + 4 - (open + 1), 255u) << host_line;
  EXPECT_NE(r.out.find("    item greeting: stored 16, decoded 3\n"),
            std::string::npos)
      << r.out;

  // The whole directory names the same file.
  ProgramResult all = RunTool({"inspect"});
  EXPECT_NE(all.out.find(host_line), std::string::npos) << all.out;
}
#endif

TEST(ToolInspect, FlagsDamagedSessions) {
  struct Case {
    const char* name;
    // Changes the session file's text; null: removes the file.
    std::string (*damage)(const std::string& text);
    const char* expected;  // "{id}" stands for the session id
  };
  const Case cases[] = {
      {"text that is not base64",
       [](const std::string& t) {
         return SetKey(SetKey(t, "greeting", "****"), "greeting_length", "4");
       },
       "    item greeting: stored 4\n"
       "      problem: the stored text is not base64\n"},
      {"length key that cuts the text short",
       [](const std::string& t) { return SetKey(t, "greeting_length", "12"); },
       "    item greeting: stored 16, decoded 3\n"
       "      problem: length key holds \"12\", the text has 16 characters: a "
       "get cuts the text there and delivers other bytes than the whole text "
       "holds\n"},
      {"base64 of something else",
       [](const std::string& t) {
         return SetKey(t, "greeting", "aGVsbG8gd29ybGQh");
       },
       "    item greeting: stored 16\n"
       "      problem: the decoded bytes are not a packed container\n"},
      {"missing length key",
       [](const std::string& t) {
         return SetKey(t, "greeting_length", nullptr);
       },
       "      problem: no length key: a get finds nothing\n"},
      {"missing link count",
       [](const std::string& t) { return SetKey(t, "linkcount", nullptr); },
       "    problem: no linkcount\n"},
      {"missing session file", nullptr,
       "  service default: session {id} ({id}.svc)\n"
       "    problem: the session file {id}.svc is missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host = UniqueName("damage");
    Bound holder(host, "default");
    ProgramResult put =
        RunTool({"shell", "--host", host}, "put greeting abc\n");
    ASSERT_EQ(put.out, "ok 0\n");
    std::string id = SessionId(host, "default");
    std::string file = SessionFilePath(id);
    if (c.damage != nullptr) {
      ASSERT_TRUE(WriteFile(file, c.damage(ReadFile(file))));
    } else {
      ASSERT_EQ(std::remove(file.c_str()), 0);
    }
    std::string expected = c.expected;
    for (size_t at; (at = expected.find("{id}")) != std::string::npos;) {
      expected.replace(at, 4, id);
    }
    ProgramResult r = RunTool({"inspect", "--host", host});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("problems: 0"), std::string::npos) << r.out;
  }
}

// A length key is judged by what a get does with it: one that does not
// match its text is a problem only where a get then finds no item, and a
// note where it still delivers the item.
TEST(ToolInspect, ALengthKeyIsJudgedByWhatAGetDelivers) {
  struct Case {
    const char* length;
    std::string got;   // what a get delivers
    const char* item;  // the item's line and the one under it
  };
  const std::string stored = "    item greeting: stored 16";
  const Case cases[] = {
      {"99", "abc",
       ", decoded 3\n      note: length key holds \"99\", the text has 16 "
       "characters; a get still delivers the item\n"},
      {"0x10", "abc",
       ", decoded 3\n      note: length key holds \"0x10\", the text has 16 "
       "characters; a get still delivers the item\n"},
      {"16 chars", "abc",
       ", decoded 3\n      note: length key holds \"16 chars\", the text has "
       "16 characters; a get still delivers the item\n"},
      // Cut to 12 characters the container keeps its declared length but
      // loses two bytes of its body, which come back as zero bytes.
      {"12", std::string("a\0\0", 3),
       ", decoded 3\n      problem: length key holds \"12\", the text has 16 "
       "characters: a get cuts the text there and delivers other bytes than "
       "the whole text holds\n"},
      {"7", NoData(),
       "\n      problem: length key holds \"7\", the text has 16 characters: "
       "a get cuts the text there and finds no item\n"},
      {"0", NoData(),
       "\n      problem: length key holds \"0\": a get finds nothing\n"},
      {"none", NoData(),
       "\n      problem: length key holds \"none\": a get finds nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string host = UniqueName("length");
    Bound holder(host, "default");
    ASSERT_EQ(holder.Put("greeting", "abc"), SM_OK);
    std::string file = SessionFilePath(SessionId(host, "default"));
    ASSERT_TRUE(
        WriteFile(file, SetKey(ReadFile(file), "greeting_length", c.length)));
    ProgramResult r = RunTool({"inspect", "--host", host});
    EXPECT_EQ(r.exit_code, c.got == "abc" ? 0 : 3) << r.out;
    EXPECT_NE(r.out.find(stored + c.item), std::string::npos) << r.out;
    // What inspect says is what a get does.
    EXPECT_EQ(holder.Get("greeting"), c.got);
  }
}

// A live holder is shown as the help says it is on each target: by its
// process on Linux, whose system names it; as a process not known on
// Windows, whose holder objects do not.
TEST(ToolInspect, ShowsALiveHolderAsItsHelpSays) {
  const std::string signals = FreshDirectory("liveholder");
  const std::string host = UniqueName("liveholder");
  Child child = Child::Start("clean_holder", {host, signals});
  ASSERT_TRUE(AwaitSignal(signals, "bound"));
  ProgramResult r = RunTool({"inspect", "--host", host});
  Signal(signals, "release");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(r.exit_code, 0) << r.out;
#if defined(_WIN32)
  const std::string shown = "live holder, process not known\n";
#else
  const std::string shown = "live holder: process ";
#endif
  EXPECT_NE(r.out.find("    linkcount 1; " + shown), std::string::npos)
      << r.out;
}

TEST(ToolInspect, FlagsASessionFileNoServerEntryNames) {
  // Above every 32-bit id, so no session of the library can have it.
  std::string name =
      "39" + std::to_string(10000000 + MonotonicMs() % 80000000) + ".svc";
  std::string path = SessionDir() + Sep() + name;
  // A binding makes the session directory; run alone, this test finds none.
  { Bound maker(UniqueName("maker"), "default"); }
  // Written by hand: line feeds only, blanks around names, and later
  // copies of the section and the key, which readers ignore.
  ASSERT_TRUE(WriteFile(path,
                        "  [ lost ]  \nlinkcount = 1 \nlinkcount=5\n"
                        "[LOST]\nlinkcount=9\n"));
  ProgramResult r = RunTool({"inspect"});
  std::remove(path.c_str());
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_NE(r.out.find("session file " + name +
                       "\n  problem: orphan: no server entry names it\n"
                       "  service lost\n    linkcount 1; "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n    no items\n"), std::string::npos) << r.out;
}

TEST(ToolInspect, ShowsItemContentsCutAtALength) {
  std::string host = UniqueName("contents");
  Bound holder(host, "default");
  struct Case {
    const char* item;
    std::string bytes;
    const char* shown;  // the line under the item, after its indent
  };
  const Case cases[] = {
      {"plain", "hello", "text: \"hello\""},
      {"escaped", "a\tb\r\nq\"\\", "text: \"a\\tb\\r\\nq\\\"\\\\\""},
      {"binary", std::string("\x00\x01\x7f\x80\xff", 5), "hex: 00 01 7f 80 ff"},
      {"utf8", "caf\xc3\xa9", "hex: 63 61 66 c3 a9"},
      {"long", std::string(100, 'x'),
       "text: \"xxxxxxxxxx\" ... (first 10 of 100 bytes)"},
      {"longbinary", std::string(12, '\x02'),
       "hex: 02 02 02 02 02 02 02 02 02 02 ... (first 10 of 12 bytes)"},
  };
  for (const Case& c : cases) ASSERT_EQ(holder.Put(c.item, c.bytes), SM_OK);
  ProgramResult r =
      RunTool({"inspect", "--host", host, "--contents", "--cut", "10"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    std::string line = "\n    item " + std::string(c.item) + ": stored ";
    size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t next = r.out.find('\n', at + 1);
    EXPECT_EQ(r.out.substr(next + 1, r.out.find('\n', next + 1) - next - 1),
              std::string("      ") + c.shown)
        << r.out;
  }
  // Without the option no contents are shown.
  ProgramResult plain = RunTool({"inspect", "--host", host});
  EXPECT_EQ(plain.out.find("text: "), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("hex: "), std::string::npos) << plain.out;
}

#if !defined(_WIN32)
// Waits until the child wrote its marker file; answers its text.
std::string AwaitMarker(const std::string& path) {
  long long deadline = MonotonicMs() + 20000LL * TimeoutMultiplier();
  while (MonotonicMs() < deadline) {
    std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return text;
    SleepMs(10);
  }
  ADD_FAILURE() << "no marker " << path;
  return "";
}

// Binds a handle to host (args[0]) and service "default", stores one item,
// writes the marker file (args[1]) and waits to be killed.
ZR_CHILD_ROLE(tool_bound_holder) {
  SmHandle h{};
  ov_sm_tcp_create(&h, args.at(0).c_str(), "default");
  std::strcpy(h.item_name, "greeting");
  DataBuffer in{3, reinterpret_cast<unsigned char*>(const_cast<char*>("abc"))};
  ov_sm_tcp_putdata(&h, &in);
  if (h.status != SM_OK) return 1;
  WriteFile(args.at(1), "ready\n");
  SleepMs(120000);
  return 0;
}

// Keeps what a holder of a session's links keeps: a read lock of its open
// file on the byte at the session id (args[1]) of the lock file (args[0]).
// Writes its process id to the marker file (args[2]) and waits to be
// killed.
ZR_CHILD_ROLE(tool_holder_lock) {
  int fd = open(args.at(0).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = std::atoll(args.at(1).c_str());
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return 1;
  WriteFile(args.at(2), std::to_string(getpid()) + "\n");
  SleepMs(120000);
  return 0;
}

TEST(ToolInspect, TellsWhetherALiveProcessHoldsTheCountedLinks) {
  std::string host = UniqueName("alive");
  std::string dir = FreshDirectory("alive");
  Child bound = Child::Start("tool_bound_holder", {host, dir + "/bound"});
  AwaitMarker(dir + "/bound");
  std::string id = SessionId(host, "default");
  ASSERT_FALSE(id.empty());
  std::string lock_file = SessionDir() + "/holders.lck";
  const std::string count_line = "\n    linkcount 1; ";

  // Every binding holds its session in the holders' record.
  ASSERT_TRUE(FileExists(lock_file));

  Child locker =
      Child::Start("tool_holder_lock", {lock_file, id, dir + "/locker"});
  std::string pid = AwaitMarker(dir + "/locker");
  pid.pop_back();
  ProgramResult live = RunTool({"inspect", "--host", host});
  EXPECT_EQ(live.exit_code, 0) << live.out;
  size_t at = live.out.find(count_line + "live holder");
  ASSERT_NE(at, std::string::npos) << live.out;
  std::string holders = live.out.substr(at, live.out.find('\n', at + 1) - at);
  // This system shows the holding process through its open files.
  EXPECT_NE((holders + ",").find(" " + pid + ","), std::string::npos)
      << holders;

  // Both gone, the count no longer has anyone behind it.
  std::string session_before = ReadFile(SessionFilePath(id));
  std::string server_before = ReadFile(ServerFilePath(host));
  bound.Kill();
  locker.Kill();
  for (int round = 0; round < 2; ++round) {
    ProgramResult dead = RunTool({"inspect", "--host", host});
    EXPECT_EQ(dead.exit_code, 3) << dead.out;
    EXPECT_NE(dead.out.find(count_line +
                            "no live holder\n"
                            "    problem: linkcount 1, but no live process "
                            "holds a link: a holder ended without letting "
                            "go\n"),
              std::string::npos)
        << dead.out;
    EXPECT_NE(dead.out.find("\nproblems: 1\n"), std::string::npos) << dead.out;
  }
  // Inspecting bound nothing and reset nothing: the files are as they were.
  EXPECT_EQ(ReadFile(SessionFilePath(id)), session_before);
  EXPECT_EQ(ReadFile(ServerFilePath(host)), server_before);

  // A recorded epoch that is not exactly 16 hex digits is no evidence, as
  // the library's own first opener reads it: the tool says so rather than
  // reading a number out of it.
  const std::string key = "\r\nholders=";
  size_t epoch_at = session_before.find(key);
  ASSERT_NE(epoch_at, std::string::npos) << session_before;
  epoch_at += key.size();
  const struct {
    size_t at;
    const char* text;
  } plants[] = {{0, "0x"}, {16, " 0"}, {16, "g"}};
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.text);
    std::string damaged = session_before;
    damaged.insert(epoch_at + plant.at, plant.text);
    ASSERT_TRUE(WriteFile(SessionFilePath(id), damaged));
    ProgramResult unknown = RunTool({"inspect", "--host", host});
    EXPECT_NE(unknown.out.find(count_line + "holders unknown ("),
              std::string::npos)
        << unknown.out;
  }
}

// A session in the plain layout, written by hand: what inspect tells of its
// holders is what the host's first opener goes by. With no holders' record
// beside it, or one naming no epoch, nothing vouches for them: no first
// opener removes it, and its files are listed for a person to remove.
TEST(ToolInspect, ListsThePlainSessionsNoRecordVouchesForWithTheirFiles) {
  { Bound maker(UniqueName("maker"), "default"); }  // the folder, a record
  std::string record = SessionDir() + "/holders.lck";
  ASSERT_TRUE(FileExists(record));
  std::string host = UniqueName("plain");
  std::string id = std::to_string(2100000000 + MonotonicMs() % 40000000);
  std::string file = SessionFilePath(id);
  std::string server = ServerFilePath(host);
  ASSERT_TRUE(WriteFile(server, "[session info]\r\nsvc=" + id + "\r\n"));
  ASSERT_TRUE(WriteFile(file, "[svc]\r\nlinkcount=1\r\n"));
  const std::string counted =
      "  service svc: session " + id + " (" + id + ".svc)\n    linkcount 1; ";
  const std::string files =
      "    kept until removed by hand, once its holders are gone:\n      " +
      file + "\n      " + server + " (entry svc=" + id + ")\n";
  const struct {
    const char* record;  // null: as the binding left it; "": removed
    const char* holders;
    bool kept;
  } cases[] = {
      {nullptr,
       "no live holder\n    problem: linkcount 1, but no live process holds "
       "a link: a holder ended without letting go\n",
       false},
      {"ZRHOLD1\n",
       "holders unknown (a session in the plain layout, and the holders' "
       "record beside it names no epoch)\n",
       true},
      {"",
       "holders unknown (a session in the plain layout, and no holders' "
       "record beside it)\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holders);
    if (c.record != nullptr) {
      std::remove(record.c_str());
      if (c.record[0] != '\0') {
        ASSERT_TRUE(WriteFile(record, c.record));
      }
    }
    ProgramResult r = RunTool({"inspect", "--host", host});
    EXPECT_EQ(r.exit_code, c.kept ? 0 : 3) << r.out;
    EXPECT_NE(r.out.find(counted + c.holders + (c.kept ? files : "")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("kept until") != std::string::npos, c.kept) << r.out;
  }
}

// A user who never bound a handle: no session folder at all.
TEST(ToolInspect, AFreshAccountHasNoSessionsYet) {
  std::string fresh = FreshDirectory("fresh");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old == nullptr ? "" : old;
  setenv("XDG_RUNTIME_DIR", fresh.c_str(), 1);
  ProgramResult r = RunTool({"inspect"});
  ProgramResult host = RunTool({"inspect", "--host", "x"});
  setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nno sessions yet"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(host.exit_code, 1) << host.out;
  EXPECT_NE(host.err.find("no server file x.svr"), std::string::npos)
      << host.err;
  // Looking made nothing.
  EXPECT_FALSE(FileExists(fresh + "/vuvezored"));
}

// Points XDG_RUNTIME_DIR, XDG_CONFIG_HOME and XDG_STATE_HOME into a fresh
// world for the tool runs of one test, and back when it goes.
class ToolWorld {
 public:
  explicit ToolWorld(const std::string& tag) : root_(FreshDirectory(tag)) {
    for (const char* name :
         {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old == nullptr ? "" : old);
    }
    mkdir(run().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  }
  ~ToolWorld() {
    for (const auto& [name, value] : saved_) setenv(name, value.c_str(), 1);
  }
  ToolWorld(const ToolWorld&) = delete;
  ToolWorld& operator=(const ToolWorld&) = delete;

  const std::string& root() const { return root_; }
  std::string run() const { return root_ + "/run"; }
  std::string base() const { return run() + "/vuvezored"; }

 private:
  std::string root_;
  std::vector<std::pair<const char*, std::string>> saved_;
};

// The library refuses a session folder that is a symbolic link, and inspect
// refuses it too instead of listing what the link leads to.
TEST(ToolInspect, RefusesTheSessionFolderTheLibraryRefuses) {
  struct Case {
    const char* link;     // below the world's run folder
    const char* refused;  // what standard error says, after the world
  };
  const Case cases[] = {
      {"vuvezored/Temp", "/run/vuvezored/Temp: a symbolic link"},
      {"vuvezored", "/run/vuvezored: refused: a symbolic link (ELOOP)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    ToolWorld world("refused");
    const std::string elsewhere = world.root() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(elsewhere + "/other.svr", "[session info]\n"));
    ASSERT_EQ(mkdir(world.base().c_str(), 0700), 0);
    const std::string link = world.run() + "/" + c.link;
    if (std::string(c.link) == "vuvezored") rmdir(link.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
    ProgramResult r = RunTool({"inspect"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zaridere: inspect: the session folder is refused, as the "
              "library refuses it: " +
                  world.root() + c.refused +
                  " ('zaridere doctor' tells how to mend it)\n");
  }
}

// The doctor finds what keeps the library from working, says how to mend
// it, and changes nothing.
TEST(ToolDoctor, FindsPlantedFaultsAndPassesAGoodWorld) {
  struct Case {
    const char* plant;
    const char* finding;  // the start of a line, after the world
  };
  const Case cases[] = {
      {"nothing", nullptr},
      {"symlinked session folder",
       "problem: session folder {root}/run/vuvezored/Temp is a symbolic link "
       "(to {root}/elsewhere), which the library refuses"},
      {"symlinked base folder",
       "problem: base folder {root}/run/vuvezored is a symbolic link (to "
       "{root}/elsewhere), which the library refuses"},
      {"session folder of mode 0777",
       "problem: session folder {root}/run/vuvezored/Temp has mode 0777: "
       "others may enter it or write in it; mend: chmod 700 "
       "{root}/run/vuvezored/Temp"},
      {"file for a folder",
       "problem: session folder {root}/run/vuvezored/Temp is not a folder; "
       "mend: move it away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant);
    ToolWorld world("doctor");
    const std::string plant = c.plant;
    const std::string temp = world.base() + "/Temp";
    const std::string elsewhere = world.root() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    if (plant != "nothing" && plant != "symlinked base folder") {
      ASSERT_EQ(mkdir(world.base().c_str(), 0700), 0);
    }
    if (plant == "symlinked session folder") {
      ASSERT_EQ(symlink(elsewhere.c_str(), temp.c_str()), 0);
    } else if (plant == "symlinked base folder") {
      ASSERT_EQ(symlink(elsewhere.c_str(), world.base().c_str()), 0);
    } else if (plant == "session folder of mode 0777") {
      ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
      ASSERT_EQ(chmod(temp.c_str(), 0777), 0);
    } else if (plant == "file for a folder") {
      ASSERT_TRUE(WriteFile(temp, "in the way"));
    }
    ProgramResult r = RunTool({"doctor"});
    if (c.finding == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(r.out.find("problem: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nproblems: 0\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("ok: session folder " + temp +
                           ": not there yet; the library makes it at first "
                           "use"),
                std::string::npos)
          << r.out;
      // Looking made nothing.
      EXPECT_FALSE(FileExists(world.base()));
    } else {
      std::string finding = c.finding;
      for (size_t at = finding.find("{root}"); at != std::string::npos;
           at = finding.find("{root}")) {
        finding.replace(at, 6, world.root());
      }
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("\n" + finding), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nproblems: 1\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolLog, SwitchesTheLibrarysLogOnAndOff) {
  std::string log = FreshDirectory("log") + "/tool.log";
  ProgramResult on = RunTool({"log", "on", log});
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_NE(on.out.find("\n  LOG_FLAG = \"t\"\n  LOG_FILE = \"" + log +
                        "\"\nlogging on\n"),
            std::string::npos)
      << on.out;
  // The library reads the settings at every report.
  ov_sm_tcp_create(nullptr, "host", "service");
  std::string written = ReadFile(log);
  EXPECT_NE(written.find("SessionCreate SM handle is Null"), std::string::npos)
      << written;

  ProgramResult off = RunTool({"log", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_NE(off.out.find("\n  LOG_FLAG = \"f\"\n  LOG_FILE = \"" + log +
                         "\"\nlogging off\n"),
            std::string::npos)
      << off.out;
  ov_sm_tcp_create(nullptr, "host", "service");
  EXPECT_EQ(ReadFile(log), written);
}
#endif

TEST(ToolReport, ShowsTheReportValuesAndTheLogSettings) {
  // A null handle is reported under the library's own component.
  ov_sm_tcp_create(nullptr, "host", "service");
  ProgramResult r = RunTool({"report"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* line :
       {"\n  lastcall_app_id = 100 (tracenote)\n",
        "\n  # of tracenote = 9910\n",
        "\n  msg of tracenote = \"SessionCreate SM handle "
        "is Null\"\n",
        "\nlog settings:\n  LOG_FLAG = ", "\n  LOG_FILE = "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_TRUE(r.out.find("\nlogging on\n") != std::string::npos ||
              r.out.find("\nlogging off\n") != std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Vuvezored\\Error Report\n"), std::string::npos)
      << r.out;
#if defined(_WIN32)
  EXPECT_EQ(r.out.rfind("registry HKEY_CURRENT_USER\n", 0), 0u) << r.out;
#else
  // The store is this test's own, inside its private world.
  std::string registry = r.out.substr(9, r.out.find('\n') - 9);
  EXPECT_EQ(registry.rfind(WorldRoot(), 0), 0u) << r.out;
  EXPECT_TRUE(FileExists(registry)) << registry;
#endif
}

// Binds host args[0], service "default", stores one item, signals "bound"
// in the folder args[1] and waits to be killed, or told "release".
ZR_CHILD_ROLE(clean_holder) {
  Bound b(args.at(0), "default");
  if (b.Put("item", "abc") != SM_OK) return 1;
  Signal(args.at(1), "bound");
  return AwaitSignal(args.at(1), "release", 120000) ? 0 : 2;
}

// Runs clean with `args`: over the whole folder in this test's own world;
// under Wine, whose prefix the tests running beside this one share, once
// for each of `hosts` (--host).
ProgramResult RunClean(std::vector<std::string> args,
                       const std::vector<std::string>& hosts) {
#if defined(_WIN32)
  ProgramResult all;
  all.exit_code = 0;
  for (const std::string& host : hosts) {
    std::vector<std::string> one = args;
    one.insert(one.end(), {"--host", host});
    ProgramResult r = RunTool(one);
    all.out += r.out;
    all.err += r.err;
    if (r.exit_code != 0) all.exit_code = r.exit_code;
  }
  return all;
#else
  (void)hosts;
  return RunTool(args);
#endif
}

// Clean removes what no live holder uses and nothing else: a session whose
// holder was killed goes, with its host's files; a host that names no
// session loses its files; a session whose holders are unknown goes only
// with --unknown; a live session stays through all of it and is let go as
// ever afterwards. A dry run lists what would go and removes nothing.
TEST(ToolClean, RemovesWhatNoLiveHolderUsesAndNeverALiveSession) {
  const std::string live_signals = FreshDirectory("cleanlive");
  const std::string live = UniqueName("cleanlive");
  const std::string dead = UniqueName("cleandead");
  const std::string unknown = UniqueName("cleanunknown");
  const std::string empty = UniqueName("cleanempty");
  Child live_child = Child::Start("clean_holder", {live, live_signals});
  ASSERT_TRUE(AwaitSignal(live_signals, "bound"));
  for (const std::string& host : {dead, unknown}) {
    const std::string signals = FreshDirectory("cleankilled");
    Child killed = Child::Start("clean_holder", {host, signals});
    ASSERT_TRUE(AwaitSignal(signals, "bound"));
    killed.Kill();
  }
  // A session of an older library, without the holders' epoch: nothing
  // tells whether its holders live.
  const std::string unknown_file =
      SessionFilePath(SessionId(unknown, "default"));
  ASSERT_TRUE(WriteFile(unknown_file,
                        SetKey(ReadFile(unknown_file), "holders", nullptr)));
  ASSERT_TRUE(WriteFile(ServerFilePath(empty), "[session info]\r\nsvc=0\r\n"));
  ASSERT_TRUE(WriteFile(IndexFilePath(empty), "[sessions]\r\n"));
  const std::string live_file = SessionFilePath(SessionId(live, "default"));
  const std::string dead_file = SessionFilePath(SessionId(dead, "default"));
  const std::vector<std::string> hosts = {live, dead, unknown, empty};
  const std::vector<std::string> removable = {
      dead_file, ServerFilePath(dead), IndexFilePath(dead),
      ServerFilePath(empty), IndexFilePath(empty)};
  const std::vector<std::string> unknowns = {
      unknown_file, ServerFilePath(unknown), IndexFilePath(unknown)};
  const std::vector<std::string> lives = {live_file, ServerFilePath(live),
                                          IndexFilePath(live)};
  auto expect_lines = [](const ProgramResult& r, const char* verb,
                         const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      EXPECT_NE(r.out.find(std::string("\n") + verb + " " + path + " ("),
                std::string::npos)
          << path << "\n"
          << r.out;
    }
  };
  auto expect_files = [](const std::vector<std::string>& paths, bool there) {
    for (const std::string& path : paths) {
      EXPECT_EQ(FileExists(path), there) << path;
    }
  };

  ProgramResult dry = RunClean({"clean", "--dry-run"}, hosts);
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  expect_lines(dry, "would remove", removable);
  EXPECT_EQ(dry.out.find("\nremoved "), std::string::npos) << dry.out;
  expect_files(removable, true);
  expect_files(unknowns, true);

  ProgramResult clean = RunClean({"clean"}, hosts);
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  expect_lines(clean, "removed", removable);
  expect_files(removable, false);
  expect_files(unknowns, true);
  expect_files(lives, true);
#if !defined(_WIN32)
  EXPECT_NE(clean.out.find("\nremoved 5 files; kept 1 session with a live "
                           "holder, 1 with holders unknown\n"),
            std::string::npos)
      << clean.out;
#endif

  ProgramResult all = RunClean({"clean", "--unknown"}, hosts);
  EXPECT_EQ(all.exit_code, 0) << all.out << all.err;
  expect_lines(all, "removed", unknowns);
  expect_files(unknowns, false);
  expect_files(lives, true);
  for (const std::string& path : lives) {
    EXPECT_EQ(all.out.find(path), std::string::npos) << all.out;
  }

  // The live session is whole, and its holder lets go as ever.
  EXPECT_EQ(SessionValue(live, "default", "linkcount"), "1");
  Signal(live_signals, "release");
  EXPECT_EQ(live_child.Wait(), 0);
  EXPECT_TRUE(HostFilesGone(live));
}

#if !defined(_WIN32)
// Looking at the report makes nothing in a fresh account: no registry
// store, no log folder, no lock file; the defaults are shown.
TEST(ToolReport, MakesNothingInAFreshAccount) {
  const std::string fresh = FreshDirectory("freshreport");
  const char* const names[] = {"XDG_CONFIG_HOME", "XDG_STATE_HOME",
                               "XDG_RUNTIME_DIR"};
  std::vector<std::string> saved;
  for (const char* name : names) {
    const char* old = std::getenv(name);
    saved.push_back(old == nullptr ? "" : old);
    setenv(name, (fresh + "/" + name).c_str(), 1);
  }
  ProgramResult r = RunTool({"report"});
  for (size_t i = 0; i < std::size(names); ++i) {
    setenv(names[i], saved[i].c_str(), 1);
  }
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("report values:\n  (none: the key is not there yet)\n"
                       "log settings:\n  LOG_FLAG = (not set; default \"f\")\n"
                       "  LOG_FILE = (not set; default \"" +
                       fresh +
                       "/XDG_STATE_HOME/vuvezored/raver.log\")\n"
                       "logging off\n"),
            std::string::npos)
      << r.out;
  for (const char* name : names) {
    EXPECT_FALSE(FileExists(fresh + "/" + name)) << name;
  }
}
#endif

// Where the test runs, nothing keeps the library from working (under Wine:
// the prefix's folders).
TEST(ToolDoctor, PassesTheWorldTheTestsRunIn) {
  ProgramResult r = RunTool({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok: session folder "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nproblems: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(RunTool({"doctor", "now"}).exit_code, 2);
}

TEST(ToolDemo, RunsToTheEndAndLeavesNoSessionFiles) {
  ProgramResult r = RunTool({"demo"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  size_t at = r.out.find("Session: host \"");
  ASSERT_NE(at, std::string::npos) << r.out;
  at += std::strlen("Session: host \"");
  std::string host = r.out.substr(at, r.out.find('"', at) - at);
  for (const char* text :
       {"[writer] process ", "[reader] process ",
        "[reader] get GREETING (names ignore letter case): ok 0, 30 bytes: "
        "\"Hello from the writer process!\"\n",
        "[reader] get Blob (names ignore letter case): ok 0, 16 bytes: 00 01 "
        "02 7f 80 fe ff 00 0a 0d 00 00 00 00 00 00\n",
        ".svc [linkcount=2, ", ".svr is gone, ", ".svc is gone\n",
        "\nDone: "}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  // The two processes are two.
  size_t w = r.out.find("[writer] process ") + 17;
  size_t rd = r.out.find("[reader] process ") + 17;
  EXPECT_NE(r.out.substr(w, r.out.find(' ', w) - w),
            r.out.substr(rd, r.out.find(' ', rd) - rd));
  // The library removed the host's files with its last session.
  EXPECT_TRUE(HostFilesGone(host));
}

}  // namespace
}  // namespace zaridere::test
