// SPDX-License-Identifier: MIT
// Helpers shared by the named semaphore and mutex: the private folders they
// live in, the mapping of object names to lock-file names, and the open file
// description (OFD) byte-range locks they are built from.
#ifndef ZARIDERE_PLATFORM_POSIX_LOCK_FILE_H_
#define ZARIDERE_PLATFORM_POSIX_LOCK_FILE_H_

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zaridere::platform::lock_file {

// The longest file name the file systems we run on accept.
inline constexpr size_t kMaxFileName = 255;

// Makes sure `path` is a directory of ours that nobody else can enter:
// creates it 0700 when missing, refuses it when it is a symbolic link (never
// followed), not a directory or owned by another user. A folder of ours
// that others could write is made private, and whatever another user put
// into it meanwhile is removed; what cannot be removed makes it refused.
// Answers 0 or an error code.
uint32_t EnsurePrivateFolder(const std::string& path);

// Creates each missing level of an absolute path (0700), then makes sure
// of the last level as EnsurePrivateFolder does. Answers 0 or an error code.
uint32_t MakePrivateFolders(const std::string& path);

// The user's home folder: $HOME when it is absolute, else the password
// entry of the effective user; "" when neither gives one.
std::string HomeFolder();

// The base folder that takes the Windows directory's place:
// $XDG_RUNTIME_DIR/vuvezored when that variable names an absolute directory
// of ours that nobody else may write; else a folder under the user's own
// cache folder ($XDG_CACHE_HOME, by default ~/.cache), vuvezored-runtime,
// which no other user can create or take away, unlike a name in a shared
// folder such as /tmp. Its Temp folder, when there, is checked too. Both
// are checked by EnsurePrivateFolder. Answers 0 with the path in *out, or
// an error code.
uint32_t BaseFolder(std::string* out);

// The path BaseFolder would answer, found without creating or changing
// anything: a folder that is there must be a directory of ours and no
// symbolic link (a missing one is named all the same). Answers 0 with the
// path in *out, or an error code.
uint32_t BaseFolderPath(std::string* out);

// <base>/locks, where the lock files of named objects live.
uint32_t LocksFolder(std::string* out);

// How the base folder is chosen, for people (zaridere doctor): the
// XDG_RUNTIME_DIR given ("" when unset) and, when it is not taken, why not;
// the base's path, or the error BaseFolderPath would answer before it
// looks at the folder itself. Creates nothing and notes no failure.
struct BaseChoice {
  std::string runtime_dir;
  const char* runtime_refusal = nullptr;  // null: the base lies in it
  std::string base;
  uint32_t error = 0;
};
BaseChoice ChooseBase();

// The folder of the default log file: $XDG_STATE_HOME/vuvezored when that
// is absolute, else ~/.local/state/vuvezored; "" without a home folder.
std::string StateFolder();

// The lock-file name of an object name: bytes of [a-z0-9._-] stand for
// themselves and every other byte, '%' included, becomes %xx (lower-case
// hex); a leading '.' is escaped too, so that "." and ".." and hidden names
// cannot arise. A result longer than kMaxFileName keeps its first bytes and
// ends in "%~" and the SHA-256 digest of the whole (ShortenedName), so
// distinct names give distinct file names, however long. False when the
// name has more than kLongestSyncName characters (SyncNameCharacters).
bool FileNameFor(const char* name, size_t length, std::string* out);

// The characters of an object name as a double-byte code page counts them:
// a byte from 0x81 up and the byte after it are one character, every other
// byte is one.
size_t SyncNameCharacters(const char* name, size_t length);

// The byte offsets of the locks in every lock file.
inline constexpr off_t kGuardByte = 0;     // held while opening and closing
inline constexpr off_t kPresenceByte = 1;  // read-locked by every open handle
inline constexpr off_t kCountByte = 2;     // first count slot

// OFD locks on one byte. Try* never blocks and answers 0, EAGAIN when
// another description holds a conflicting lock, or another errno.
// LockWait blocks until granted (restarting after signals).
int TryWriteLock(int fd, off_t byte);
int TryReadLock(int fd, off_t byte);
int LockWait(int fd, off_t byte);
// As LockWait, but gives up after `ms` milliseconds with ETIMEDOUT.
int LockWaitBounded(int fd, off_t byte, int ms);

// GUARD is held only for the few steps of an open or a close; a wait for it
// that lasts this long means its holder is stopped, and the open fails.
inline constexpr int kGuardWaitMs = 5000;
int Unlock(int fd, off_t byte);

// A queue for one lock byte, kept in a page of the lock file that every
// handle maps, so that its waiters are queued by the kernel instead of
// polling: a waiter takes the mutex (process-shared, robust, priority
// inheriting, so that the kernel hands it to the longest waiter of equal
// priority and never to a newcomer), then the byte, and gives the mutex up
// at once; whoever gives up the byte wakes the one waiter that holds the
// mutex. The byte stays the lock itself: a holder's death still frees it,
// and handles that do not use the queue (a file made by an older library)
// still exclude each other. The mutex is held only while waiting, so a
// count may be given back by any thread of its handle's process.
struct Turnstile {
  pthread_mutex_t mutex;
  std::atomic<uint32_t> wake;     // bumped at every release of the byte
  std::atomic<uint32_t> waiters;  // a waiter sleeps on `wake`
};
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the wake word is shared between processes");

// Makes a fresh turnstile in place; false when the system has no robust
// priority-inheriting process-shared mutex.
bool InitTurnstile(Turnstile* t);

// Takes `byte` of `fd` through the turnstile: 0, ETIMEDOUT when
// `timeout_ms` passed first (negative: no limit; 0: only when nobody is
// queued and the byte is free, else EAGAIN), or another errno. The head of
// the queue waits awake for a moment before it sleeps, so that a byte given
// up soon passes on without a wake-up.
//
// With `turn_due`, callers may take the byte without queueing while that
// word reads 0 (whoever gives the byte up comes back for it with what it
// wrote still cached, which a strict queue would make it read again): the
// head of the queue sets it once it has waited kHeadPatienceNs and clears
// it when it is served or gives up, so that nobody waits much longer than
// that per waiter ahead of it. Until then the head waits asleep, and lets a
// released byte lie a moment for its last holder to take back.
inline constexpr int64_t kHeadPatienceNs = 2000000;
int TurnstileLock(Turnstile* t, int fd, off_t byte, int64_t timeout_ms,
                  std::atomic<uint32_t>* turn_due = nullptr);

// Gives up `byte` and wakes the waiter at the head of the queue.
int TurnstileUnlock(Turnstile* t, int fd, off_t byte);

}  // namespace zaridere::platform::lock_file

#endif  // ZARIDERE_PLATFORM_POSIX_LOCK_FILE_H_
