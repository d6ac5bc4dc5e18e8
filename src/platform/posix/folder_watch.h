// SPDX-License-Identifier: MIT
// Watches of the folders and files whose versions the snapshot cache holds,
// so that a read of an unchanged file costs one read() of the watch's queue
// instead of a stat() of the file.
//
// The kernel queues a watch's events inside the system call that changes
// the file, before that call returns, whoever makes it: a write in place, a
// rename over the name, a removal, a change of the file's status. One read()
// of the queue that finds it empty therefore shows that nothing changed the
// folder's names or the file's inode since the events read before. A ticket
// is taken before a version is checked or read (the folder and the file's
// inode watched, the count of the events read so far noted), and the version
// stays the file's for as long as no event of its name, of its inode or of
// the folder itself has arrived since. The inode's own watch covers writes
// through another name (a hard link in another folder), which the folder
// never hears of.
//
// Anything the watch cannot vouch for sends the read back to the stat() rule
// of atomic_file.cc: no instance or no watch to be had (the per-user limits),
// a lost event (the queue overflowed), a failed read of the queue, a folder
// removed or moved, and every child made by fork(), which shares its
// parent's queue and so must never read it (it makes its own).
#ifndef ZARIDERE_PLATFORM_POSIX_FOLDER_WATCH_H_
#define ZARIDERE_PLATFORM_POSIX_FOLDER_WATCH_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zaridere::platform::folder_watch {

// What the watches had seen when a version of one file was checked. Holds
// the file's watch while it lives; move-only.
class Ticket {
 public:
  Ticket() = default;
  Ticket(Ticket&& other) noexcept { *this = static_cast<Ticket&&>(other); }
  Ticket& operator=(Ticket&& other) noexcept;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { Release(); }

  bool valid() const { return instance_ != 0; }

 private:
  friend class Watcher;
  void Release();

  uint64_t instance_ = 0;  // 0: no ticket
  int dir_wd_ = -1;
  int file_wd_ = -1;
  uint32_t slot_ = 0;
  uint64_t seen_ = 0;  // events counted when it was taken
};

// Takes a ticket for the file `name` in the folder `dir`, before the file is
// checked or read: the folder and the file are watched, and the events read
// so far are its starting point. False (and no ticket) when watching is not
// to be had, or the file is not there; the caller then relies on stat()
// alone.
bool Begin(const std::string& dir, std::string_view name, Ticket* ticket);

// Whether no event of the ticket's file or folder arrived since the ticket
// was taken: one read() of the queue. No exception escapes.
bool Unchanged(const Ticket& ticket);

// Around fork(), taken after every lock the callers hold while they call
// in here.
void LockForFork();
void UnlockAfterFork(bool child);

// Tests and benchmarks switch watching off to exercise and measure the
// stat() rule alone; switching it off makes every ticket fail.
void SetEnabledForTesting(bool enabled);

}  // namespace zaridere::platform::folder_watch

#endif  // ZARIDERE_PLATFORM_POSIX_FOLDER_WATCH_H_
