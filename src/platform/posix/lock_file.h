// SPDX-License-Identifier: MIT
// The one way the POSIX layer takes a lock: open file description (OFD)
// locks on single bytes of a lock file, and the waiters' line that serves a
// bounded wait in turn. Also the mapping of object names to the names of
// the named objects' lock files.
#ifndef ZARIDERE_PLATFORM_POSIX_LOCK_FILE_H_
#define ZARIDERE_PLATFORM_POSIX_LOCK_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zaridere::platform::lock_file {

// The lock-file name of an object name: bytes of [a-z0-9._-] stand for
// themselves and every other byte, '%' included, becomes %xx (lower-case
// hex); a leading '.' is escaped too, so that "." and ".." and hidden names
// cannot arise. A result longer than folders::kMaxFileName keeps its first
// bytes and ends in "%~" and the SHA-256 digest of the whole
// (ShortenedName), so distinct names give distinct file names, however
// long. False when the name has more than kLongestSyncName characters
// (SyncNameCharacters).
bool FileNameFor(const char* name, size_t length, std::string* out);

// The characters of an object name as a double-byte code page counts them:
// a byte from 0x81 up and the byte after it are one character, every other
// byte is one.
size_t SyncNameCharacters(const char* name, size_t length);

// The byte offsets of the locks in every lock file.
inline constexpr off_t kGuardByte = 0;     // held while opening and closing
inline constexpr off_t kPresenceByte = 1;  // read-locked by every open handle
inline constexpr off_t kCountByte = 2;     // first count slot
// The line of the waiters for a count (see Place), behind the count bytes
// of the largest maximum.
inline constexpr off_t kCountLine = 64;
// The line of the waiters for GUARD.
inline constexpr off_t kGuardLine = kCountLine + 8192;

// OFD locks on one byte. Try* never blocks and answers 0, EAGAIN when
// another description holds a conflicting lock, or another errno.
// LockWait blocks until granted (restarting after signals).
//
// These locks are the only thing that excludes: the kernel frees them when
// their holder dies, and nothing about them lives in a file's data or in a
// mapping, so no damage to a lock file can raise a signal in a process that
// uses it or make a lock look held by nobody.
int TryWriteLock(int fd, off_t byte);
int TryReadLock(int fd, off_t byte);
int LockWait(int fd, off_t byte);
// Whether another description holds a lock on a byte of [from, end) that a
// write lock there would conflict with (one F_OFD_GETLK, which takes
// nothing): 0 with the answer in *held, or an errno. Nobody holds a byte of
// an empty range.
int HeldByOthers(int fd, off_t from, off_t end, bool* held);
// The kernel has no timed wait for these locks, and a signal to cut one
// short is not ours to send: a bounded wait polls, in turn (LockInTurn).

// A waiter's place in line for one lock. Polling alone serves nobody in
// turn: a holder that gives a byte up and takes it back at once would keep
// a poller out for ever. So every waiter read-locks one byte of the lock's
// line, kAges bytes from `line` on: the byte of how many milliseconds it
// has waited (its age), moved on in steps of kAgeStepMs as it ages. A
// waiter of kPatienceMs or
// more is due: whoever finds the lock byte free takes it only when no due
// waiter older than itself holds a byte of the line (one F_OFD_GETLK over
// the range), and gives it back otherwise. Until a waiter is due, the lock
// goes to whoever finds it free, mostly the caller that just gave it up and
// comes back with the file still in its cache, which keeps the lock busy
// instead of idle between a release and a sleeper's next look; once due,
// waiters are served oldest first, to the step. The oldest due waiter looks
// often, other due ones seldom, and those not yet due back off in between. A
// waiter that dies frees its place; one that is stopped only makes younger ones
// give way to it until they have waited longer than it had.
inline constexpr off_t kAges = 8192;  // 8.2 s: past every bounded wait

// The tuned waits of a Place (docs/DESIGN.md, "Waiting", gives the runs
// that set them): how long a waiter lets others take a free lock before it
// is due; how long a served due waiter's turn lasts; the sleep of the
// oldest due waiter, who is next, which is also the first of a waiter not
// yet due; the sleep of the other due waiters, which is also the longest of
// one not yet due.
inline constexpr off_t kPatienceMs = 4;
// A place moves in steps of this many milliseconds of age.
inline constexpr off_t kAgeStepMs = 4;
inline constexpr int64_t kTurnNs = 1000000;
inline constexpr int64_t kHeadSleepNs = 20000;
inline constexpr int64_t kBehindSleepNs = 2000000;

class Place {
 public:
  Place(int fd, off_t line) : fd_(fd), line_(line) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { Leave(); }
  // Starts the wait (the clock of its age) and takes the first place; then
  // moves the place to the current age.
  void Join();
  void Leave();
  // Whether a due waiter of another description waited longer than this
  // one. An answer we cannot have counts as no: the lock stays exclusive
  // either way, only the order is at stake.
  bool OthersDueAhead() const;
  // Whether this waiter is due and an older due one waits: it would give
  // the lock back were it to find it free, so it need not look.
  bool Behind();
  // How long to sleep before the next look.
  int64_t NextSleepNs();
  // Whether this waiter is due (it waited kPatienceMs).
  bool due() const { return joined_ && age_ >= kPatienceMs; }

 private:
  // The first byte of the line whose holders this waiter gives way to.
  off_t DueFrom() const;

  int fd_;
  off_t line_;
  bool joined_ = false;
  int64_t since_ns_ = 0;
  off_t age_ = 0;
  int64_t backoff_ns_ = 0;
  bool head_ = false;  // the oldest due waiter
};

// A due waiter that is served gets a turn of kTurnNs: until it ends, its
// description takes the lock again whenever it finds it free, as if nobody
// were due, so that the hand-over to the next due waiter, who has yet to
// look, is paid once a turn rather than once a call. The caller keeps the
// turn's end, one per lock and description (`turn_until`, null: no turns),
// and guards it as it guards the description.
bool InTurn(const int64_t* turn_until, int64_t now);
void Served(const Place& place, int64_t* turn_until, int64_t now);

// Takes `byte` in turn (see Place): 0; EAGAIN when `ms` is 0 and the byte
// is held (a free byte is then taken whoever waits, as a wait of no time
// takes a free count on Windows); ETIMEDOUT after `ms` milliseconds; or
// another errno.
int LockInTurn(int fd, off_t byte, off_t line, int ms,
               int64_t* turn_until = nullptr);

// GUARD is held only for the few steps of an open or a close; a wait for it
// that lasts this long means its holder is stopped, and the open fails.
inline constexpr int kGuardWaitMs = 5000;
int Unlock(int fd, off_t byte);

}  // namespace zaridere::platform::lock_file

#endif  // ZARIDERE_PLATFORM_POSIX_LOCK_FILE_H_
