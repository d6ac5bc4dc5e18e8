// SPDX-License-Identifier: MIT
// The reason for a failure: noted on the calling thread where a platform
// service answers failure to the core, or where the core gives up without a
// system call failing, and read where the exported call ends, so that the
// call can say why it failed (docs/DESIGN.md, "A reason for every
// failure").
//
// The note is plain thread-local storage (fixed arrays and integers) with
// no destructor, as every thread_local of the library must be (DESIGN.md,
// "Load and unload").
#ifndef ZARIDERE_COMMON_FAILURE_NOTE_H_
#define ZARIDERE_COMMON_FAILURE_NOTE_H_

#include <cstddef>
#include <cstdint>

namespace zaridere::failure {

// The longest path a note keeps; a longer one is cut.
inline constexpr size_t kLongestNotedPath = 1023;

// At the start of an exported call: forgets what was noted before, and
// remembers the call's name (a static text) for its line.
void Begin(const char* call);

// The platform layer, where a service is about to answer failure to its
// caller: a system call on `path` (null: none) failed with `code`, the
// system's own error code (POSIX: errno; Win32: GetLastError). `what` (a
// static text, or null) stands in for the system's text where the layer
// itself refused (a folder that is a symbolic link); the code still names
// the failure. Replaces what was noted before.
void NoteSystem(const char* path, uint32_t code, const char* what = nullptr);
// The same for a folder or file that the layer refuses to use (a symbolic
// link, another user's), which Refused() then tells.
void NoteRefusal(const char* path, uint32_t code, const char* what);

// The core, where it refuses a call or gives up without a system call
// failing ("the record is not bound"): `what` is a static text. Replaces
// what was noted before.
void NoteCause(const char* what);

// While one lives, nothing is noted on its thread: around work whose
// failures its caller tolerates and that must not stand for the reason of
// the call's outcome (the report's own registry and log writes).
class Quiet {
 public:
  Quiet();
  ~Quiet();
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
};

enum class Kind { kNone, kSystem, kCause };

// What was noted since Begin, for a person, into buf (cut to fit, always
// terminated when size > 0): "<path>: <reason> (<name>)" for a system
// failure ("<reason> (<name>)" without a path), e.g.
// "/run/user/1000/vuvezored/Temp: Permission denied (EACCES)", or the
// cause's own text. Answers which kind of note it was; kNone leaves buf "".
Kind Describe(char* buf, size_t size);

// The name Begin remembered; "" before any.
const char* CallName();

// Whether the last note was a refusal (NoteRefusal).
bool Refused();

// Counts the notes made on this thread, so that a caller can tell whether
// a step it took noted a reason of its own.
uint32_t Sequence();

// Whether ZARIDERE_DEBUG asks for a line per failed call: set, and neither
// empty nor "0". Read once per process.
bool DebugLinesWanted();

}  // namespace zaridere::failure

#endif  // ZARIDERE_COMMON_FAILURE_NOTE_H_
