// SPDX-License-Identifier: MIT
// Watches of the files whose versions the snapshot cache holds, so that a
// read of a version that a stat() has already confirmed twice costs one
// read() of the process's watch queue instead of another stat().
//
// The kernel queues a watch's events inside the system call that makes the
// change, before that call returns, whoever makes it. A ticket is taken
// before the stat() that confirms a version: it watches the file's inode
// (writes in place through any name, a change of status, and a rename over
// the name or a removal, which change the inode's link count) and the
// folder's own inode (moved or removed), and notes how many events had been
// read. While no event of either has arrived since, the path still names
// that inode with that status, and the stat() would answer what it answered
// then.
//
// Only files one folder below the base folder of safe_open are watched: the
// levels above that folder are resolved through the base's descriptor,
// which no rename can redirect (a new base ends every ticket). Writes
// through a shared writable mapping make no event; nothing we write is
// mapped so.
//
// Whatever a watch cannot vouch for leaves the read to the stat() rule:
// no queue or no watch to be had (the per-user limits; a system that allows
// a user fewer than 512 queues gets none from us), events lost (the queue
// overflowed), a failed read of the queue, and every child made by fork(),
// which shares its parent's queue and so must never read it.
#ifndef ZARIDERE_PLATFORM_POSIX_FILE_WATCH_H_
#define ZARIDERE_PLATFORM_POSIX_FILE_WATCH_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zaridere::platform::file_watch {

// Watches of files that are replaced end by themselves (the kernel ends a
// watch with its inode); past this many, the oldest are ended here, which
// ends their tickets.
inline constexpr size_t kMostFiles = 256;

// Queues are a per-user resource that other programs of the user need too
// (editors, file managers, build tools). Where the system allows only a few
// (the kernel's default is 128), a process of ours takes none and reads by
// stat(): a few hundred of our processes would otherwise take them all.
inline constexpr long kFewestInstances = 512;

// What the watches had read when a version of one file was to be confirmed.
struct Ticket {
  uint64_t instance = 0;  // 0: no ticket
  uint64_t base = 0;      // safe_open's base generation
  int folder_wd = -1;
  int file_wd = -1;
  uint64_t dev = 0;  // the inode watched
  uint64_t ino = 0;
  uint64_t seen = 0;  // events read when it was taken

  bool valid() const { return instance != 0; }
  // Whether the stat() made after the ticket was taken saw the inode it
  // watches.
  bool Covers(const struct stat& st) const {
    return valid() && dev == static_cast<uint64_t>(st.st_dev) &&
           ino == static_cast<uint64_t>(st.st_ino);
  }
};

// Takes a ticket for `path`, before the stat() that is to confirm its
// version. An invalid ticket when the file cannot be watched.
Ticket Begin(const std::string& path);

// Whether nothing of the ticket's file or folder has changed since it was
// taken: one read() of the queue, or none inside a view that has read it
// already. `fresh` (a writer's read under its lock) always reads it. No
// exception escapes.
bool Unchanged(const Ticket& ticket, bool fresh = false);

// Open and close a view on the calling thread (platform.h,
// BeginFilesView): inside it the queue is read once, at its first check.
void BeginView();
void EndView();

// Around fork(), taken after every lock the callers hold while they call
// in here.
void LockForFork();
void UnlockAfterFork(bool child);

// Tests and benchmarks switch watching off to exercise and measure the
// stat() rule alone; switched off, every ticket fails. Switched on, a
// process watches even where the system allows few queues.
void SetEnabledForTesting(bool enabled);

}  // namespace zaridere::platform::file_watch

#endif  // ZARIDERE_PLATFORM_POSIX_FILE_WATCH_H_
