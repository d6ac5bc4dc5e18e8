// SPDX-License-Identifier: MIT
// zaridere shell: one bound handle driven by commands on standard input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/ascii.h"
#include "tools/os.h"
#include "tools/session_view.h"
#include "tools/tool.h"
#include "zaridere/zaridere.h"

namespace zaridere::tool {

// Runs a line-based command loop over a single library handle, for use by hand or by another
// program. RunShell reads lines and passes them to Shell::Run, which splits off the command word
// and calls the matching method; put and get place the item name in the handle, call the library
// and print the status left there. Shell binds the handle when constructed and lets go of it when
// destroyed, however the loop ends. Mistakes in a command go through Error, which prints a line
// and sets failed_, and that decides the exit code.
const char kShellHelp[] =
    "Usage: zaridere shell [--host H] [--service S]\n"
    "\n"
    "Binds one handle to the session of host H and service S (by default\n"
    "localhost and default) and runs the commands read from standard input,\n"
    "one a line. Each command prints exactly one line that tells its outcome:\n"
    "  ok 0, SM_BAD_ARGUMENT 3, SM_NOT_CONNECTED 6 or SM_NO_DATA 2507\n"
    "      the status the call left in the handle (name and code)\n"
    "  error: TEXT\n"
    "      the command was not understood, or a file could not be read or\n"
    "      written\n"
    "\n"
    "Commands. NAME is one word, or a text in double quotes (\"\" is the\n"
    "empty name, which the library stores as \"lastselected\").\n"
    "  put NAME [TEXT]  store the rest of the line after the blank that\n"
    "                   follows NAME (nothing there: an empty item)\n"
    "  put NAME @FILE   store the bytes of FILE\n"
    "  get NAME         print the item's bytes and a line feed before the\n"
    "                   status line (nothing before it when none came)\n"
    "  get NAME >FILE   write the item's bytes to FILE (@FILE works too)\n"
    "  delete           let go of the binding; puts and gets then answer\n"
    "                   SM_BAD_ARGUMENT until the next rebind\n"
    "  rebind [H [S]]   bind the handle to the session of H and S\n"
    "  status           print 'bound HOST SERVICE connected' (or\n"
    "                   'not-connected') or 'unbound', then the handle's\n"
    "                   status line\n"
    "  help             print this list, then 'ok 0'\n"
    "  quit             let go, print 'ok 0' and end; the end of the input\n"
    "                   lets go and ends too\n"
    "Empty lines and lines that start with # print nothing. A carriage\n"
    "return at the end of a line is dropped. A prompt is shown (on standard\n"
    "error) only when standard input is a terminal.\n"
    "\n"
    "The shell exits 0 when every command was understood and every file\n"
    "could be read and written, whatever statuses the calls left, and 1 when\n"
    "some command printed an error line.\n"
    "\n";

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the next word from line at *pos, skipping blanks before it: either
// a run of non-blank bytes or a text in double quotes. False with a reason
// in *error when a quote is not closed; false with *error empty when the
// line holds no further word.
bool NextWord(const std::string& line, size_t* pos, std::string* word,
              std::string* error) {
  // Cleared on entry, so that after false an empty error reliably means the end of the line, even
  // when the caller reuses the string.
  error->clear();
  size_t p = *pos;
  while (p < line.size() && IsBlank(line[p])) ++p;
  if (p == line.size()) {
    *pos = p;
    return false;
  }
  if (line[p] == '"') {
    // There is no escape for a quote inside quotes, so a quoted name cannot contain one. A quote
    // in the middle of an unquoted word is an ordinary byte.
    size_t close = line.find('"', p + 1);
    if (close == std::string::npos) {
      *error = "a quote is not closed";
      return false;
    }
    *word = line.substr(p + 1, close - p - 1);
    *pos = close + 1;
    return true;
  }
  size_t end = p;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  *word = line.substr(p, end - p);
  *pos = end;
  return true;
}

std::string TrimBlanks(const std::string& s) { return Trimmed(s, " \t"); }

class Shell {
 public:
  Shell(const std::string& host, const std::string& service) {
    Bind(host, service);
  }
  // Runs after the delete and quit commands too, so the handle may already have been let go by
  // then.
  ~Shell() { ov_sm_tcp_delete(&handle_); }

  // Runs one line. False when the shell should end.
  bool Run(const std::string& raw);
  bool failed() const { return failed_; }

 private:
  // An empty name is passed as null, which leaves the default to the library; host_ and service_
  // record the same default for Status and Connected. They are set whatever status the create left
  // in the handle.
  void Bind(const std::string& host, const std::string& service) {
    ov_sm_tcp_create(&handle_, host.empty() ? nullptr : host.c_str(),
                     service.empty() ? nullptr : service.c_str());
    host_ = CanonicalName(host.empty() ? "localhost" : host, false);
    service_ = CanonicalName(service.empty() ? "default" : service, true);
  }
  // The spelling the library keeps: ASCII letters lowered, and in a
  // service name '=' written as '@'.
  static std::string CanonicalName(std::string name, bool service) {
    for (char& c : name) {
      // The service "A=B" becomes "a@b", while a host keeps its equals sign.
      c = LowerAscii(c);
      if (service && c == '=') c = '@';
    }
    return name;
  }
  // Whether the session files show this binding's session with a link:
  // the server file names a session whose file holds the service.
  bool Connected() const;
  void Put(const std::string& line, size_t pos);
  void Get(const std::string& line, size_t pos);
  void Status();
  // Copies the name into the handle; false (after an error line) when it
  // does not fit the field.
  bool SetName(const std::string& name);
  bool NoMoreWords(const std::string& line, size_t pos);
  // Reads the item name that must follow put and get; false after an
  // error line when there is none.
  bool ItemName(const char* command, const std::string& line, size_t* pos,
                std::string* name);
  void Error(const std::string& text);
  void Print(const std::string& text);
  void PrintStatus() { Print(StatusLine(handle_.status) + "\n"); }

  SmHandle handle_{};
  std::string host_;
  std::string service_;
  // Never reset, so one error line makes the whole run end with the failure code.
  bool failed_ = false;
};

// Reads the files anew on each call, so changes made by other processes show up.
bool Shell::Connected() const {
  std::string directory = SessionDirectory();
  if (directory.empty()) return false;
  HostView view = ViewHost(directory, ServerFileName(host_));
  for (const ServiceView& s : view.services) {
    // The stored key is escaped, so it is unescaped and brought to the kept spelling before
    // comparing. The first matching entry decides the answer.
    if (CanonicalName(Unescape(s.service), true) != service_) continue;
    // A missing link count is the empty string, which atol turns into 0, so it counts as not
    // connected.
    return s.id != "0" && s.file_exists && s.has_section &&
           std::atol(s.section.linkcount.c_str()) > 0;
  }
  return false;
}

void Shell::Error(const std::string& text) {
  failed_ = true;
  Print("error: " + text + "\n");
}

// Writes by length, so item data with zero bytes comes out whole. A short write counts as a
// failure but prints no error line.
void Shell::Print(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    failed_ = true;
  }
}

bool Shell::SetName(const std::string& name) {
  // The test with >= keeps one byte free for the terminating zero.
  if (name.size() >= sizeof handle_.item_name) {
    Error("the item name is longer than " +
          std::to_string(sizeof handle_.item_name - 1) + " bytes");
    return false;
  }
  // The handle holds the name as a C string, so a zero byte inside would cut it short and address
  // another item.
  if (name.find('\0') != std::string::npos) {
    Error("the item name holds a zero byte");
    return false;
  }
  // Clears the entire field first, so a short name is not followed by the tail of a longer earlier
  // one.
  std::memset(handle_.item_name, 0, sizeof handle_.item_name);
  std::memcpy(handle_.item_name, name.data(), name.size());
  return true;
}

bool Shell::NoMoreWords(const std::string& line, size_t pos) {
  if (TrimBlanks(line.substr(pos)).empty()) return true;
  Error("unexpected text after the command: " + TrimBlanks(line.substr(pos)));
  return false;
}

bool Shell::ItemName(const char* command, const std::string& line, size_t* pos,
                     std::string* name) {
  std::string error;
  if (NextWord(line, pos, name, &error)) return true;
  Error(error.empty() ? std::string(command) + " needs an item name" : error);
  return false;
}

// Finishes its checks and the file read before it touches the handle, so a command that ends in an
// error line leaves the item name and status as they were.
void Shell::Put(const std::string& line, size_t pos) {
  std::string name;
  if (!ItemName("put", line, &pos, &name)) return;
  std::string bytes;
  if (pos < line.size()) {
    // Catches text glued to a quoted name, as in put "a"b.
    if (!IsBlank(line[pos])) {
      Error("a blank must follow the item name");
      return;
    }
    // Skips exactly one blank. With two blanks before x the item is a blank and x, and two blanks
    // before @FILE store that text itself instead of reading the file.
    bytes = line.substr(pos + 1);
  }
  if (!bytes.empty() && bytes[0] == '@') {
    std::string path = TrimBlanks(bytes.substr(1));
    if (path.empty()) {
      Error("put: a file name must follow @");
      return;
    }
    if (!ReadWholeFile(path, &bytes)) {
      Error("cannot read " + path);
      return;
    }
  }
  // The length field of DataBuffer is a signed 32-bit number, so a larger size would not survive
  // the cast below.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    Error("the item is larger than 2 GiB");
    return;
  }
  if (!SetName(name)) return;
  // Borrows the memory of bytes, which must stay alive and unchanged until the call returns. An
  // empty item is passed with length 0.
  DataBuffer in{static_cast<int32_t>(bytes.size()),
                reinterpret_cast<unsigned char*>(bytes.data())};
  ov_sm_tcp_putdata(&handle_, &in);
  PrintStatus();
}

// Parses the target completely before calling the library. With a file the bytes go there and only
// the status line is printed; a failed write prints an error line in its place.
void Shell::Get(const std::string& line, size_t pos) {
  std::string name;
  if (!ItemName("get", line, &pos, &name)) return;
  // No blank is required after a quoted name, so get "a">f works. Without the quotes, a>f would be
  // read as a single item name.
  std::string target = TrimBlanks(line.substr(pos));
  std::string path;
  if (!target.empty()) {
    if (target[0] != '>' && target[0] != '@') {
      Error("get: expected >FILE or @FILE after the name, not " + target);
      return;
    }
    path = TrimBlanks(target.substr(1));
    if (path.empty()) {
      Error("get: a file name must follow " + target.substr(0, 1));
      return;
    }
  }
  if (!SetName(name)) return;
  DataBuffer out{};
  ov_sm_tcp_getdata(&handle_, &out);
  std::string bytes;
  bool delivered = handle_.status == SM_OK && out.bytes != nullptr;
  if (delivered) {
    bytes.assign(reinterpret_cast<const char*>(out.bytes),
                 static_cast<size_t>(out.length));
  }
  // The buffer comes from the library and goes back through its own free call, after bytes has
  // taken a copy.
  ov_sm_MemFree(out.bytes);
  if (!path.empty()) {
    // Nothing delivered writes no file, so an old file is not emptied by
    // a get that found nothing.
    if (delivered && !WriteWholeFile(path, bytes)) {
      Error("cannot write " + path);
      return;
    }
  } else if (delivered) {
    Print(bytes + "\n");
  }
  PrintStatus();
}

void Shell::Status() {
  // The handle is all a program has of its binding: bound while it holds
  // a token. Whether the session is connected is read from the files.
  if (handle_.session == 0) {
    Print("unbound\n");
  } else {
    Print("bound " + host_ + " " + service_ +
          (Connected() ? " connected\n" : " not-connected\n"));
  }
  PrintStatus();
}

// Returns false only for a quit without extra words. An error returns true, so a mistyped line
// does not end the session.
bool Shell::Run(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t pos = 0;
  std::string command;
  std::string error;
  // Without a command word there are two cases: an empty line, which prints nothing, and an
  // unclosed quote, which prints an error.
  if (!NextWord(line, &pos, &command, &error)) {
    if (!error.empty()) Error(error);
    return true;
  }
  if (command[0] == '#') return true;
  if (command == "put") {
    Put(line, pos);
  } else if (command == "get") {
    Get(line, pos);
  } else if (command == "delete") {
    if (NoMoreWords(line, pos)) {
      ov_sm_tcp_delete(&handle_);
      PrintStatus();
    }
  } else if (command == "rebind") {
    std::string host;
    std::string service;
    bool ok = true;
    // Both words are optional, and a missing one stays empty, so Bind uses its default. With
    // "rebind h" the second call returns false with an empty error, so ok stays true and the
    // service becomes the default one.
    if (NextWord(line, &pos, &host, &error) &&
        NextWord(line, &pos, &service, &error)) {
      ok = NoMoreWords(line, pos);
    } else if (!error.empty()) {
      Error(error);
      ok = false;
    }
    // Skipped after a parse error, so a malformed rebind keeps the present binding.
    if (ok) {
      Bind(host, service);
      PrintStatus();
    }
  } else if (command == "status") {
    if (NoMoreWords(line, pos)) Status();
  } else if (command == "help") {
    if (NoMoreWords(line, pos)) {
      Print(kShellHelp);
      Print("ok 0\n");
    }
  } else if (command == "quit") {
    if (NoMoreWords(line, pos)) {
      ov_sm_tcp_delete(&handle_);
      // Prints the fixed OK line, not the status that the delete left in the handle.
      Print(StatusLine(SM_OK) + "\n");
      return false;
    }
  } else {
    Error("unknown command " + command);
  }
  return true;
}

}  // namespace

int RunShell(const std::vector<std::string>& args) {
  Options options("shell", {"--host", "--service"});
  if (!options.Parse(args)) return kExitUsage;
  CatchInterrupts();
  bool interactive = StdinIsTerminal();
  Shell shell(options.Get("--host"), options.Get("--service"));
  if (interactive) {
    std::fputs("zaridere shell: type 'help' for the commands.\n", stderr);
  }
  std::string line;
  for (;;) {
    // Prompts go to standard error, so standard output holds nothing but the answers to commands.
    if (interactive) std::fputs("> ", stderr);
    // A last line without a line feed is still delivered and run; the next read then fails and
    // ends the loop.
    if (Interrupted() || !std::getline(std::cin, line)) break;
    bool more = shell.Run(line);
    // Flushed after each line, because output to a pipe is buffered and a program waiting for the
    // answer before sending its next command would hang.
    std::fflush(stdout);
    if (!more) break;
  }
  return shell.failed() ? kExitFailed : kExitOk;
}

}  // namespace zaridere::tool
