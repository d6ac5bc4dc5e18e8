// SPDX-License-Identifier: MIT
// zaridere demo: two processes share the items of one session.
//
// The demo runs this program twice more, as a writer and a reader, and
// drives both through pipes: it sends "go" to one of them, relays what that
// process prints, and moves on when the process ends its step with "@ok".
// So the steps of the two processes happen, and show, in a fixed order.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/platform.h"
#include "tools/os.h"
#include "tools/session_view.h"
#include "tools/tool.h"
#include "zaridere/zaridere.h"

namespace zaridere::tool {

// Plays a scripted exchange between two child processes and checks its outcome from outside.
// RunDemo starts both and then hands out six turns through RunStep, the writer going first in each
// round; in the child, RunDemoPeer turns every line it reads into one call of Peer::Step, so
// binding, transfer and release follow each other on both sides. The processes meet only in the
// session files, which ReadState turns into a line to print and into values to check. A failed
// turn ends the exchange, yet both children are still told to finish and waited for before the
// verdict.
const char kDemoHelp[] =
    "Usage: zaridere demo\n"
    "\n"
    "Shows what the library is for. The demo starts this program twice more,\n"
    "as a writer process and a reader process. Both bind a handle to one\n"
    "session (a host name made afresh for the run, service \"demo\"); the\n"
    "writer puts three items, two texts and a binary one, and the reader\n"
    "gets them back and prints them. Then both let go, and the demo shows\n"
    "that the session's files are gone: the last one out removes the\n"
    "session file, and, as the host has no other session and nobody else\n"
    "holds it, its server file and its index. After each step the link\n"
    "count and the session files are shown as they are then.\n"
    "\n"
    "Exits 0 when every step went as expected, 1 otherwise.\n"
    "\n";

namespace {

// Bind opens this service and ReadState searches the server file for it, so both have to use the
// same constant.
constexpr char kService[] = "demo";
// The two markers end a step on the pipe. RunDemoPeer prints one after each step and RunStep
// swallows it by comparing the whole line, so no line meant for people may consist of a marker
// alone.
constexpr char kStepDone[] = "@ok";
constexpr char kStepFailed[] = "@fail";
// Has to agree with the cases of Peer::Step and with the turns each process gets in RunDemo: with
// 3, a peer leaves its loop after steps 0, 1 and 2 without waiting for a further line.
constexpr int kSteps = 3;
// Generous: a step takes milliseconds, but lock waits may take seconds on
// a loaded machine, and sanitizers and Wine are slow.
constexpr int kStepTimeoutMs = 120000;

// Both processes build the same list from Items(), so the reader can compare what it got with
// bytes without being told anything by the writer.
struct DemoItem {
  const char* put_name;
  const char* get_name;  // another spelling of the same name
  std::string bytes;
  bool binary;
};

// The blob is given its length of 16 because a string built from the bare literal would end at the
// first zero byte, here the very first one, and be empty.
const std::vector<DemoItem>& Items() {
  static const std::vector<DemoItem> items = {
      {"greeting", "GREETING", "Hello from the writer process!", false},
      {"motto", "motto", "Same host, same service: same items.", false},
      {"blob", "Blob",
       std::string("\x00\x01\x02\x7f\x80\xfe\xff\x00\n\r\x00\x00\x00\x00\x00"
                   "\x00",
                   16),
       true},
  };
  return items;
}

// Byte 0x41 gives 4 from u >> 4 and 1 from u & 15, so "41". The cast comes first because plain
// char may be signed, and a byte above 0x7f would then give a negative index.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kHexDigits[u >> 4];
    out += kHexDigits[u & 15];
  }
  return out;
}

bool FileExists(const std::string& directory, const std::string& name) {
  return platform::PathExists(JoinPath(directory, name).c_str());
}

// What the files say about the demo session right now.
struct SessionState {
  std::string id;  // the server entry; "" when there is none
  bool file_exists = false;
  bool host_files_exist = false;  // the server file or the index
  // Kept as the text the view gives. It stays empty unless the session file was found, so a
  // comparison with "1" or "2" fails for a missing session too.
  std::string linkcount;
  std::string line;  // for people
};

// known_id names the session file to look for once the server entry no
// longer does (after the session was removed).
SessionState ReadState(const std::string& directory, const std::string& host,
                       const std::string& known_id = "") {
  SessionState state;
  std::string server = ServerFileName(host);
  // Swaps the four characters of the extension: "h.svr" has size 5, so substr keeps the "h" and
  // the index becomes "h.svi". The name from ServerFileName has to end in such an extension.
  std::string index = server.substr(0, server.size() - 4) + ".svi";
  state.host_files_exist =
      FileExists(directory, server) || FileExists(directory, index);
  // With no server file there is no entry to read an id from, so only known_id can lead to the
  // session file. Both id and linkcount stay empty on this path.
  if (!FileExists(directory, server)) {
    state.line = "files: " + server + " is gone";
    if (FileExists(directory, index)) {
      state.line += ", " + index + " is still there";
    } else {
      state.line += ", " + index + " is gone";
    }
    if (!known_id.empty()) {
      state.file_exists = FileExists(directory, known_id + ".svc");
      state.line += ", " + known_id + ".svc is " +
                    (state.file_exists ? "still there" : "gone");
    }
    return state;
  }
  HostView view = ViewHost(directory, server);
  // Points into view.services, so view has to live as long as this pointer is used.
  const ServiceView* service = nullptr;
  for (const ServiceView& s : view.services) {
    if (s.service == kService) service = &s;
  }
  if (service == nullptr) {
    state.line = "files: " + server + " has no entry " + kService;
    return state;
  }
  state.id = service->id;
  state.line = "files: " + server + " [" + kService + "=" + service->id + "]";
  // An entry of "0" names no session, so known_id takes its place: "0" with known_id "42" looks
  // for 42.svc, and "0" without one ends at "no session file".
  std::string id = state.id != "0" ? state.id : known_id;
  if (id.empty()) {
    state.line += ", no session file";
    return state;
  }
  std::string session_file = id + ".svc";
  state.file_exists = FileExists(directory, session_file);
  if (!state.file_exists) {
    state.line += ", " + session_file + " is gone";
    return state;
  }
  state.linkcount = service->section.linkcount;
  state.line += ", " + session_file + " [linkcount=" + state.linkcount;
  if (service->section.items.empty()) {
    state.line += ", no items]";
  } else {
    for (const ItemView& item : service->section.items) {
      state.line +=
          ", " + item.key + "=<" + std::to_string(item.stored) + " chars>";
    }
    state.line += "]";
  }
  return state;
}

// The flush is what lets the demo follow along: output to a pipe is normally held back in a
// buffer, and RunStep would sit waiting for a marker already printed here.
void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// One of the two demo processes: the steps it runs when told to.
class Peer {
 public:
  Peer(bool writer, std::string host)
      : writer_(writer), host_(std::move(host)) {
    directory_ = SessionDirectory();
  }
  // Covers the peer that stops early, through a failed step, an interrupt or the end of its input.
  // After a full run it comes on top of the call in LetGo, so the library has to accept a handle
  // already let go, and one still all zero.
  ~Peer() { ov_sm_tcp_delete(&handle_); }

  // Steps have to come in the order 0, 1, 2: the later ones use the handle that Bind opened, and
  // LetGo needs the id_ that Bind saved.
  bool Step(int step) {
    switch (step) {
      case 0:
        return Bind();
      case 1:
        return writer_ ? PutItems() : GetItems();
      default:
        return LetGo();
    }
  }

 private:
  // Hands ok back unchanged, so that a check can be reported and returned in one expression. The
  // message goes out before the step's marker, so RunStep still relays it.
  bool Expect(bool ok, const std::string& what) {
    if (!ok) Say("  unexpected: " + what);
    return ok;
  }

  void ShowFiles() { Say("  " + ReadState(directory_, host_).line); }

  bool Bind() {
    ov_sm_tcp_create(&handle_, host_.c_str(), kService);
    Say("process " + std::to_string(platform::ProcessId()) +
        (writer_ ? " binds a handle to the session (ov_sm_tcp_create): "
                 : " binds a handle to the same session: ") +
        StatusLine(handle_.status));
    SessionState state = ReadState(directory_, host_);
    Say("  " + state.line);
    // Saved now because the entry that holds the id is gone once the reader has let go, and LetGo
    // still has to find the session file by name.
    id_ = state.id;
    // The writer binds first and sees only its own link; the reader's link is then the second.
    // Changing the order of turns in RunDemo breaks these numbers.
    const char* want = writer_ ? "1" : "2";
    return Expect(handle_.status == SM_OK && state.linkcount == want,
                  std::string("link count ") + want + " after binding");
  }

  bool PutItems() {
    bool ok = true;
    for (const DemoItem& item : Items()) {
      // The item is chosen through the handle rather than by an argument. strcpy knows no bound,
      // so the names in Items() have to fit into item_name with their closing zero.
      std::strcpy(handle_.item_name, item.put_name);
      // The shared list is const while the buffer takes a pointer to writable bytes, hence a copy
      // of its own for the call.
      std::string bytes = item.bytes;
      DataBuffer in{static_cast<int32_t>(bytes.size()),
                    reinterpret_cast<unsigned char*>(bytes.data())};
      ov_sm_tcp_putdata(&handle_, &in);
      std::string shown =
          item.binary ? Hex(item.bytes) : "\"" + item.bytes + "\"";
      Say(std::string("put ") + item.put_name + " (ov_sm_tcp_putdata, " +
          std::to_string(bytes.size()) + " bytes): " + shown + ": " +
          StatusLine(handle_.status));
      // Expect stands before "&& ok" so that it still runs, and reports, for items after a first
      // failure.
      ok = Expect(handle_.status == SM_OK, "put answered ok") && ok;
    }
    ShowFiles();
    return ok;
  }

  bool GetItems() {
    bool ok = true;
    for (const DemoItem& item : Items()) {
      std::strcpy(handle_.item_name, item.get_name);
      DataBuffer out{};
      ov_sm_tcp_getdata(&handle_, &out);
      std::string got;
      // The bytes are copied into got before ov_sm_MemFree takes the buffer back. With no buffer,
      // got stays empty and the comparison below fails, as no demo item is empty.
      if (out.bytes != nullptr) {
        got.assign(reinterpret_cast<const char*>(out.bytes),
                   static_cast<size_t>(out.length));
      }
      ov_sm_MemFree(out.bytes);
      std::string shown = item.binary ? Hex(got) : "\"" + got + "\"";
      std::string spelling = std::strcmp(item.get_name, item.put_name) != 0
                                 ? std::string(" (names ignore letter case)")
                                 : "";
      Say(std::string("get ") + item.get_name + spelling + ": " +
          StatusLine(handle_.status) + ", " + std::to_string(got.size()) +
          " bytes: " + shown);
      ok = Expect(handle_.status == SM_OK && got == item.bytes,
                  "the bytes the writer put") &&
           ok;
    }
    return ok;
  }

  bool LetGo() {
    ov_sm_tcp_delete(&handle_);
    // Read after the delete, so it shows what letting go left behind. id_ goes along because the
    // server entry may no longer be there to name the session file.
    SessionState state = ReadState(directory_, host_, id_);
    if (writer_) {
      Say("lets go of its handle (ov_sm_tcp_delete); the reader still holds "
          "the session");
      Say("  " + state.line);
      return Expect(state.linkcount == "1", "link count 1 after letting go");
    }
    Say("lets go of the last handle, so the library removes the session "
        "and its host's files");
    Say("  " + state.line);
    return Expect(!state.host_files_exist && !state.file_exists,
                  id_ + ".svc and the host's .svr and .svi removed");
  }

  bool writer_;
  std::string host_;
  std::string directory_;
  std::string id_;
  SmHandle handle_{};
};

// Sends "go" and relays the process's lines until it ends the step.
bool RunStep(PeerProcess* peer, const char* label) {
  if (!peer->WriteLine("go")) {
    std::printf("[%s] cannot be reached\n", label);
    return false;
  }
  std::string line;
  // The time limit starts anew with each line, so a step that keeps printing may take longer than
  // kStepTimeoutMs in all. When no line comes, the loop ends and the step counts as failed.
  while (peer->ReadLine(&line, kStepTimeoutMs)) {
    if (line == kStepDone) return true;
    if (line == kStepFailed) return false;
    std::printf("[%s] %s\n", label, line.c_str());
    std::fflush(stdout);
  }
  std::printf("[%s] stopped before finishing its step\n", label);
  return false;
}

}  // namespace

int RunDemo(const std::vector<std::string>& args) {
  Options options("demo", {});
  if (!options.Parse(args)) return kExitUsage;
  // Ctrl-C reaches the two processes too; each lets go and ends.
  CatchInterrupts();
  std::string directory = SessionDirectory();
  if (directory.empty()) {
    std::fprintf(stderr, "zaridere: demo: there is no session directory\n");
    return kExitFailed;
  }
  // Pids repeat (under Wine quickly), so the time makes the host new too.
  std::string host = "demo-" + std::to_string(platform::ProcessId()) + "-" +
                     std::to_string(platform::Now() % 100000);
  std::printf("Zaridere demo: two processes share the items of one session.\n");
  std::printf("Session directory: %s\n", directory.c_str());
  std::printf("Session: host \"%s\", service \"%s\"\n", host.c_str(), kService);
  std::printf(
      "The server file <host>.svr names the session's id; the session file\n"
      "<id>.svc keeps the link count and each item as base64 text.\n\n");
  std::fflush(stdout);

  PeerProcess writer;
  PeerProcess reader;
  if (!writer.Start({kDemoPeerCommand, "writer", host}) ||
      !reader.Start({kDemoPeerCommand, "reader", host})) {
    std::fprintf(stderr, "zaridere: demo: cannot start the demo processes\n");
    return kExitFailed;
  }
  // Three rounds of writer, then reader: both bind, the items are put before they are gotten, and
  // the writer lets go while the reader still holds the session.
  struct {
    PeerProcess* peer;
    const char* label;
  } const order[] = {{&writer, "writer"}, {&reader, "reader"},
                     {&writer, "writer"}, {&reader, "reader"},
                     {&writer, "writer"}, {&reader, "reader"}};
  bool ok = true;
  std::string id;
  for (const auto& step : order) {
    ok = RunStep(step.peer, step.label);
    if (!ok) break;
    // Taken from the first step that shows one, since the last step removes the server file and
    // with it the only place that names the id.
    if (id.empty()) id = ReadState(directory, host).id;
  }
  // The end of their input lets both go, also after a failed step.
  writer.CloseInput();
  reader.CloseInput();
  // Both inputs are closed by now, so neither wait is for a process still reading its next line.
  // The waits run after a failed step too, as the closing message prints both exit codes.
  int writer_exit = writer.Wait(kStepTimeoutMs);
  int reader_exit = reader.Wait(kStepTimeoutMs);
  ok = ok && writer_exit == 0 && reader_exit == 0;

  // The reader has checked the removal itself; this looks again from outside, once both processes
  // have ended.
  SessionState after = ReadState(directory, host, id);
  ok = ok && !after.host_files_exist && !after.file_exists;
  std::printf("\n");
  if (ok) {
    std::printf(
        "Done: the reader got every item the writer put. When the last handle\n"
        "let go, the library removed the session file %s.svc and, as the\n"
        "host had no session left, its server file and index.\n",
        id.c_str());
  } else {
    std::printf(
        "The demo did not go as expected (writer exit %d, reader "
        "exit %d).\n",
        writer_exit, reader_exit);
  }
  return ok ? kExitOk : kExitFailed;
}

int RunDemoPeer(const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[0] != "writer" && args[0] != "reader")) {
    return UsageError(kDemoPeerCommand, "expected ROLE HOST");
  }
  CatchInterrupts();
  Peer peer(args[0] == "writer", args[1]);
  std::string line;
  int step = 0;
  // What the line says does not matter, only that one came. The step count is tested first, so
  // after the last step nothing more is read and the peer can end by itself.
  while (step < kSteps && !Interrupted() && std::getline(std::cin, line)) {
    bool ok = peer.Step(step++);
    Say(ok ? kStepDone : kStepFailed);
    if (!ok) return kExitFailed;
  }
  // Input that ends early, or an interrupt, leaves step below kSteps and so counts as failure even
  // though no step went wrong.
  return step == kSteps ? kExitOk : kExitFailed;
}

}  // namespace zaridere::tool
