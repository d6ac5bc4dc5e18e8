// SPDX-License-Identifier: MIT
#include "common/failure_note.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/platform.h"

namespace zaridere::failure {

namespace {

// Keeps one record per thread of why the current call failed. Begin resets its kind, the Note
// functions overwrite it so that the last reason wins, and Describe turns it into text. The path
// is copied, since the caller's string may be gone by then, while `what` and `call` are kept as
// bare pointers and must outlive the note.
struct Note {
  Kind kind;
  bool refused;
  uint32_t code;
  const char* what;
  const char* call;
  char path[kLongestNotedPath + 1];
};
// A destructor here would keep dlclose() from unmapping the library while
// the thread lives, and run after the unload at exit.
static_assert(std::is_trivially_destructible_v<Note>);

thread_local Note t_note{};
// A depth rather than a flag, so that nested Quiet objects keep the thread silent until the
// outermost one ends.
thread_local int t_quiet = 0;
thread_local uint32_t t_sequence = 0;

// -1 until read, then 0 or 1.
std::atomic<int> g_debug{-1};

// `size` counts the terminator: with size 8, a longer text keeps 7 bytes. A null `from` gives "".
void CopyCut(char* to, size_t size, const char* from) {
  if (size == 0) return;
  size_t n = from != nullptr ? std::strlen(from) : 0;
  if (n >= size) n = size - 1;
  if (n > 0) std::memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

// Code, text and path stay stale here; readers check the kind first. The sequence runs on, so
// counts taken before a Begin remain comparable.
void Begin(const char* call) {
  t_note.kind = Kind::kNone;
  t_note.refused = false;
  t_note.call = call;
}

void NoteSystem(const char* path, uint32_t code, const char* what) {
  if (t_quiet > 0) return;
  ++t_sequence;
  t_note.kind = Kind::kSystem;
  t_note.refused = false;
  t_note.code = code;
  t_note.what = what;
  CopyCut(t_note.path, sizeof t_note.path, path);
}

void NoteRefusal(const char* path, uint32_t code, const char* what) {
  if (t_quiet > 0) return;
  NoteSystem(path, code, what);
  // Must follow NoteSystem, which clears the flag.
  t_note.refused = true;
}

void NoteCause(const char* what) {
  if (t_quiet > 0) return;
  ++t_sequence;
  t_note.kind = Kind::kCause;
  t_note.refused = false;
  t_note.code = 0;
  t_note.what = what;
  t_note.path[0] = '\0';
}

Quiet::Quiet() { ++t_quiet; }
Quiet::~Quiet() { --t_quiet; }

Kind Describe(char* buf, size_t size) {
  if (size == 0) return t_note.kind;
  buf[0] = '\0';
  switch (t_note.kind) {
    case Kind::kNone:
      break;
    case Kind::kCause:
      CopyCut(buf, size, t_note.what);
      break;
    case Kind::kSystem: {
      char text[256];
      char name[64];
      platform::DescribeSystemCode(t_note.code, text, sizeof text, name,
                                   sizeof name);
      // `what` replaces only the system's text; the name still comes from the code.
      const char* reason = t_note.what != nullptr ? t_note.what : text;
      if (t_note.path[0] != '\0') {
        std::snprintf(buf, size, "%s: %s (%s)", t_note.path, reason, name);
      } else {
        std::snprintf(buf, size, "%s (%s)", reason, name);
      }
      break;
    }
  }
  return t_note.kind;
}

const char* CallName() { return t_note.call != nullptr ? t_note.call : ""; }

bool Refused() { return t_note.kind == Kind::kSystem && t_note.refused; }

uint32_t Sequence() { return t_sequence; }

bool DebugLinesWanted() {
  int wanted = g_debug.load(std::memory_order_relaxed);
  if (wanted < 0) {
    // Every thread that reads it first reads the same environment.
    const char* value = std::getenv("ZARIDERE_DEBUG");
    wanted =
        value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0
            ? 1
            : 0;
    // Relaxed order is enough, as the number publishes no other data and racing threads store the
    // same answer.
    g_debug.store(wanted, std::memory_order_relaxed);
  }
  return wanted == 1;
}

}  // namespace zaridere::failure
