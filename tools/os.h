// SPDX-License-Identifier: MIT
// The few system services the tool needs beyond the library's own seam:
// whole-file reads and writes, directory listings, the console, and child
// processes of this program talking through pipes. One implementation per
// target: os_posix.cc and os_win32.cc.
#ifndef ZARIDERE_TOOLS_OS_H_
#define ZARIDERE_TOOLS_OS_H_

#include <string>
#include <vector>

#include "util/process.h"

namespace zaridere::tool {

// Puts standard input and output into binary mode (Windows), so that item
// bytes pass unchanged and lines end in a bare line feed on both targets.
void UseBinaryStdio();

// True when standard input is a terminal (prompts are shown only then).
bool StdinIsTerminal();

// POSIX: makes SIGINT, SIGTERM and SIGHUP end a blocked read of standard
// input (or of a child's output) instead of the process, so that the
// command lets go of its bindings before it ends. Windows: does nothing
// (Ctrl-C ends the process as usual).
void CatchInterrupts();
// True once one of those signals came.
bool Interrupted();

// Reads the whole file into bytes. False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* bytes);

// Creates or replaces the file with exactly these bytes. False on failure.
bool WriteWholeFile(const std::string& path, const std::string& bytes);

// The names of the folder's entries ("." and ".." left out), sorted. False
// when the folder cannot be read.
bool ListDirectory(const std::string& folder, std::vector<std::string>* names);

// What the system tells about the processes that hold counted links in one
// session. Every such process keeps a read lock on the byte at the
// session's id in the session folder's holders.lck; a probe asks for a
// write lock there without taking it.
struct HolderProbe {
  enum class Seen {
    kUnknown,  // nothing to ask (no lock file, or the system cannot tell)
    kNone,     // the lock file is there and no process holds the byte
    kLive,     // at least one process holds it
  };
  Seen seen = Seen::kUnknown;
  std::vector<long long> processes;  // the holders' ids, where they are known
  std::string why;                   // for kUnknown: the reason, for a person
  // kUnknown of a session that was asked about: no first opener takes it
  // away, so it stays until its holders let go or a person removes it.
  bool kept = false;
};

// The name of the holders' lock file in the session folder.
inline constexpr char kHoldersLockFile[] = "holders.lck";

// Asks, without taking or changing anything, whether a live process holds
// a counted link in the session with this id, through the library's own
// probe and the holders' epoch that the session file recorded. Never
// binds, never waits.
HolderProbe ProbeSessionHolders(const std::string& session_directory,
                                long long session_id);

// The processes that hold the session's byte in the holders' lock file,
// where the system names them; empty where it cannot tell.
std::vector<long long> SessionHolderProcesses(
    const std::string& session_directory, long long session_id);

// True when the path names nothing (as opposed to a folder that cannot be
// read).
bool PathMissing(const std::string& path);

// Why the library refuses the folder at `path`, as it refuses the session
// folder (POSIX: a symbolic link, not a folder, another user's), or "" when
// it does not (a missing one included). Windows refuses none.
std::string RefusedFolder(const std::string& path);

// One line of zaridere doctor.
struct Finding {
  enum class Kind { kOk, kNote, kProblem };
  Kind kind = Kind::kOk;
  std::string text;  // what was checked and found; for a problem, the mend
};

// A folder the library uses, as the doctor checks it.
struct DoctorFolder {
  std::string role;  // "session folder", ...
  std::string path;
  bool kept_private;  // POSIX: the library refuses it unless it is the
                      // user's own, no link, and nobody else may write
};

// The folders the library uses on this system, in the order it makes them:
// the session folder with the folders above it as the library walks them,
// then the others. Notes on how they were chosen go to *findings.
std::vector<DoctorFolder> DoctorFolders(std::vector<Finding>* findings);

// What the system shows of one path, without following a link at its end.
struct FolderFacts {
  bool exists = false;
  bool is_folder = false;
  bool is_link = false;      // a symbolic link (Windows: a reparse point)
  std::string link_target;   // where a link leads, where known
  bool ours = true;          // POSIX: owned by the user
  long long owner = -1;      // POSIX: the owner's id
  unsigned mode = 0;         // POSIX: the permission bits
  bool writable = true;      // the user may make entries in it
  bool space_known = false;  // for the nearest folder that exists:
  unsigned long long free_bytes = 0;  // bytes the user may still take
  bool out_of_inodes = false;         //   no file can be made any more
};
FolderFacts LookAtFolder(const std::string& path);

// The limits the library depends on (POSIX: descriptors, inotify), one
// finding each. Windows has none to check.
void CheckLimits(std::vector<Finding>* findings);

// A child process running this program, whose standard input and output
// are pipes to this process; its standard error is ours.
class PeerProcess {
 public:
  // Starts this program with the arguments. False when it could not start.
  bool Start(const std::vector<std::string>& args) {
    return child_.Start(process::SelfPath(), args, process::Stream::Pipe(),
                        process::Stream::Pipe());
  }
  // Writes the text and a line feed to the child's input.
  bool WriteLine(const std::string& text);
  // Reads the next line of the child's output, without its line feed.
  // False at the end of the output, after timeout_ms without a line, or
  // when the wait was interrupted.
  bool ReadLine(std::string* line, int timeout_ms);
  // Closes the child's input, so that it reads the end of it.
  void CloseInput() { child_.CloseInput(); }
  // Waits at most timeout_ms for the child to end and answers its exit
  // code; on timeout it is killed and -1 is answered.
  int Wait(int timeout_ms) { return child_.Wait(timeout_ms); }

 private:
  // Hands out the next whole line read so far; false when there is none.
  bool TakeLine(std::string* line) {
    size_t end = pending_.find('\n');
    if (end == std::string::npos) return false;
    *line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return true;
  }
  // At the end of the output: a last line without its line feed still
  // counts. False when nothing is left.
  bool TakeLastLine(std::string* line) {
    child_.CloseOutput();
    if (pending_.empty()) return false;
    *line = pending_;
    pending_.clear();
    return true;
  }

  process::Process child_;  // closes the pipes and kills it when destroyed
  std::string pending_;     // output read past the last line handed out
};

}  // namespace zaridere::tool

#endif  // ZARIDERE_TOOLS_OS_H_
