// SPDX-License-Identifier: MIT
#include "platform/posix/lock_file.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>

#include "common/ascii.h"
#include "common/digest.h"
#include "common/platform.h"
#include "platform/posix/clock.h"
#include "platform/posix/folders.h"

namespace zaridere::platform::lock_file {

using posix_clock::MonotonicNs;

size_t SyncNameCharacters(const char* name, size_t length) {
  size_t characters = 0;
  for (size_t i = 0; i < length; ++i, ++characters) {
    if (static_cast<unsigned char>(name[i]) >= 0x81 && i + 1 < length) ++i;
  }
  return characters;
}

bool FileNameFor(const char* name, size_t length, std::string* out) {
  if (SyncNameCharacters(name, length) > kLongestSyncName) return false;
  std::string result;
  result.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || (c == '.' && i > 0);
    if (plain) {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += kHexDigits[c >> 4];
      result += kHexDigits[c & 15];
    }
  }
  // A name that Windows takes must work here too, though its spelling may
  // pass what one file name holds.
  *out = ShortenedName(result, folders::kMaxFileName);
  return true;
}

namespace {

int LockOp(int fd, int cmd, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;  // Must be 0 for OFD locks.
  for (;;) {
    if (fcntl(fd, cmd, &fl) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    // Both answers mean "held by another description".
    return err == EACCES ? EAGAIN : err;
  }
}

}  // namespace

int TryWriteLock(int fd, off_t byte) {
  return LockOp(fd, F_OFD_SETLK, F_WRLCK, byte);
}
int TryReadLock(int fd, off_t byte) {
  return LockOp(fd, F_OFD_SETLK, F_RDLCK, byte);
}
int LockWait(int fd, off_t byte) {
  return LockOp(fd, F_OFD_SETLKW, F_WRLCK, byte);
}
int Unlock(int fd, off_t byte) {
  return LockOp(fd, F_OFD_SETLK, F_UNLCK, byte);
}

int HeldByOthers(int fd, off_t from, off_t end, bool* held) {
  *held = false;
  if (from >= end) return 0;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = from;
  fl.l_len = end - from;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return errno;
  *held = fl.l_type != F_UNLCK;
  return 0;
}

void Place::Join() {
  const int64_t now = MonotonicNs();
  if (!joined_) {
    since_ns_ = now;
    age_ = 0;
    backoff_ns_ = kHeadSleepNs;
    // Only writers of the line could refuse the read lock, and nobody
    // writes it; should it fail, the wait goes on without a place.
    joined_ = TryReadLock(fd_, line_) == 0;
    return;
  }
  // The place moves a step of kAgeStepMs at a time: each move is two calls
  // on the lock file, which every waiter makes.
  off_t age = static_cast<off_t>((now - since_ns_) / 1000000);
  age -= age % kAgeStepMs;
  if (age >= kAges) age = kAges - kAgeStepMs;
  if (age == age_) return;
  // The new place first, so that the waiter is never out of line.
  if (TryReadLock(fd_, line_ + age) != 0) return;
  Unlock(fd_, line_ + age_);
  age_ = age;
}

void Place::Leave() {
  if (!joined_) return;
  Unlock(fd_, line_ + age_);
  joined_ = false;
}

namespace {

// HeldByOthers for the line, where an answer we cannot have counts as no.
bool AnyLockIn(int fd, off_t from, off_t end) {
  bool held = false;
  return HeldByOthers(fd, from, end, &held) == 0 && held;
}

}  // namespace

off_t Place::DueFrom() const {
  off_t from = line_ + kPatienceMs;
  if (joined_ && line_ + age_ + 1 > from) from = line_ + age_ + 1;
  return from;
}

bool Place::OthersDueAhead() const {
  return !head_ && AnyLockIn(fd_, DueFrom(), line_ + kAges);
}

bool Place::Behind() {
  if (age_ < kPatienceMs || head_) return false;
  if (AnyLockIn(fd_, DueFrom(), line_ + kAges)) return true;
  // Nobody becomes older than the oldest: once at the head, a waiter stays
  // there without asking again, which spares the lock list a look per try
  // while the lock changes hands.
  head_ = true;
  return false;
}

int64_t Place::NextSleepNs() {
  if (age_ >= kPatienceMs) return Behind() ? kBehindSleepNs : kHeadSleepNs;
  if (OthersDueAhead()) return kBehindSleepNs;
  int64_t sleep = backoff_ns_;
  backoff_ns_ =
      backoff_ns_ * 2 < kBehindSleepNs ? backoff_ns_ * 2 : kBehindSleepNs;
  return sleep;
}

bool InTurn(const int64_t* turn_until, int64_t now) {
  return turn_until != nullptr && now < *turn_until;
}

void Served(const Place& place, int64_t* turn_until, int64_t now) {
  if (turn_until != nullptr && place.due()) *turn_until = now + kTurnNs;
}

int LockInTurn(int fd, off_t byte, off_t line, int ms, int64_t* turn_until) {
  Place place(fd, line);
  const int64_t deadline = MonotonicNs() + int64_t{ms} * 1000000;
  for (;;) {
    // A due waiter with an older one ahead would give the byte back: it
    // only looks at the line, one call instead of two.
    const bool behind = place.Behind();
    if (!behind) {
      int r = TryWriteLock(fd, byte);
      if (r == 0) {
        const int64_t now = MonotonicNs();
        if (ms == 0 || InTurn(turn_until, now) || !place.OthersDueAhead()) {
          Served(place, turn_until, now);
          return 0;
        }
        Unlock(fd, byte);
      } else if (r != EAGAIN || ms == 0) {
        return r;
      }
    }
    place.Join();
    const int64_t now = MonotonicNs();
    if (now >= deadline) return ETIMEDOUT;
    int64_t sleep_ns = behind ? kBehindSleepNs : place.NextSleepNs();
    if (sleep_ns > deadline - now) sleep_ns = deadline - now;
    struct timespec pause {
      0, static_cast<long>(sleep_ns)
    };
    nanosleep(&pause, nullptr);
  }
}

}  // namespace zaridere::platform::lock_file
