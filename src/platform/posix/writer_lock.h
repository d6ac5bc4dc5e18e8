// SPDX-License-Identifier: MIT
// The writer locks of the files atomic_file.h rewrites, and what their
// writers leave in the folder's lock file.
//
// Writers of one file serialize on an open file description lock in a lock
// file that is never replaced or removed (atomic_file::kLockFileName in the
// file's folder, one byte per file name hash). A lock on the file itself
// would protect nothing once it has been renamed over. Its waiters wait in
// turn in the byte's line (lock_file::Place); a writer that finds the byte
// free may take it past them only until one of them has waited
// lock_file::kPatienceMs. A writer waits no longer than its caller says; a
// holder that is stopped or hung makes the write fail instead of blocking
// it for ever.
//
// In its data the lock file holds a record per name of the last version a
// writer made (Record), and next to the file lie the temporary files of
// writers, named after their target and the lock file (TempName), which a
// killed writer leaves behind and the next process removes.
#ifndef ZARIDERE_PLATFORM_POSIX_WRITER_LOCK_H_
#define ZARIDERE_PLATFORM_POSIX_WRITER_LOCK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/fd_io.h"
#include "platform/posix/snapshot_cache.h"

namespace zaridere::platform::writer_lock {

using snapshot_cache::Identity;

// The hash of a file name that chooses its lock byte and record slot.
uint64_t HashName(std::string_view name);

// The temporary file of a target. Writers of one target hold its lock, so
// one name per target and lock file suffices; a writer killed before its
// rename leaves it behind, and the next writer of that target removes it
// and makes it afresh (CreateTemp, atomic_file.cc), or the next process to
// write in the folder removes it (see RemoveLeftovers). Such a leftover
// never was the target, so no reader can know it. The name carries the lock
// file's inode: a writer that still holds the lock of a lock file that was
// removed (and made again) excludes nobody who holds the new one, and with
// a shared name it would remove the other's file and make its own in its
// place, which the other would then rename over the target as if it were
// its own.
std::string TempName(std::string_view base, uint64_t hash, uint64_t lock_ino);

// In its data, the lock file holds one record per record slot (the name's
// hash modulo kRecordSlots): the identity of the last version a writer of
// that name made, written under the name's lock after the rename. Ten
// 64-bit words, little-endian: a format mark, the file name's hash, the
// version's generation (its stamp, which counts up with every write of the
// file), device, inode, size, modification time, change time (after the
// rename), a check word over the words before it, and one spare. A record
// that is torn by a concurrent write, damaged, or of another name fails its
// check or its name and is ignored: its reader waits for the version to
// settle instead.
inline constexpr uint64_t kRecordSlots = uint64_t{1} << 16;
inline constexpr off_t kRecordBase = static_cast<off_t>(kRecordSlots);
inline constexpr size_t kRecordWords = 10;
inline constexpr size_t kRecordBytes = kRecordWords * 8;
inline constexpr uint64_t kRecordMark = 0x31524f5a'52455a41ull;  // "AZERZOR1"

struct Record {
  uint64_t name_hash = 0;
  uint64_t generation = 0;
  Identity id{};
};

void EncodeRecord(const Record& r, unsigned char* out);
// False for bytes that are no record: a wrong mark or check word.
bool DecodeRecord(const unsigned char* in, Record* r);

// Threads of this process that write files of one folder exclude each
// other by one mutex per stripe of names (see WriterLocks).
inline constexpr size_t kStripes = 16;

// A folder's lock file, kept open by WriterLocks.
struct LockFile {
  Fd fd;
  std::string dir;
  // The lock file's identity, for comparing it with what its name leads
  // to: a name that leads to it also shows that it is still linked.
  dev_t dev = 0;
  ino_t ino = 0;
  // The folder itself, which a writer's temporary file and rename go
  // through: should the folder be removed and made again between a
  // writer's last check and its rename, the rename stays in the removed
  // folder instead of landing in the new one.
  Fd dir_fd;
  // The end of this process's turn (lock_file::InTurn) at each stripe's
  // locks, guarded by the stripe's mutex.
  int64_t turns[kStripes] = {};
};

// The record of `hash`'s slot: false when there is none to read.
bool ReadRecordBytes(const LockFile& file, uint64_t hash,
                     unsigned char (&bytes)[kRecordBytes]);
void WriteRecordBytes(const LockFile& file, uint64_t hash,
                      const unsigned char (&bytes)[kRecordBytes]);

// The writer locks of this process. A folder's lock file is opened once and
// kept open, which saves an open and a close per write. Open file
// description locks exclude other processes, but not the threads of this one
// that share the description, so threads also take a mutex of the name's
// stripe (chosen by the same hash).
class WriterLocks {
 public:
  WriterLocks() = default;
  WriterLocks(const WriterLocks&) = delete;
  WriterLocks& operator=(const WriterLocks&) = delete;

  // One held lock; released when it is destroyed.
  class Held {
   public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }

    void Release();
    const LockFile& file() const { return *file_; }
    // Releases the lock and closes its lock file, which its name no longer
    // leads to, so that the next lock opens the one it leads to now.
    void Forsake();
    int dir_fd() const { return file_->dir_fd.get(); }
    // Whether the held lock file is still the one its name leads to; when
    // it is not, another writer may hold the new one.
    bool StillNamed() const;
    uint64_t hash() const { return hash_; }

   private:
    friend class WriterLocks;
    WriterLocks* owner_ = nullptr;
    std::shared_ptr<LockFile> file_;
    std::mutex* stripe_ = nullptr;
    uint64_t hash_ = 0;
  };

  // Takes the lock of the file whose name hashes to `hash` in `dir`,
  // waiting at most `wait_ms`. With `check_named`, a lock file that its
  // name no longer leads to is let go and the new one taken; without, the
  // caller checks before it relies on the lock (StillNamed). Answers 0;
  // kWaitTimeout; kErrorAccessDenied when the lock file was replaced at
  // every attempt; or the error that opening the lock file or locking met.
  uint32_t Acquire(const std::string& dir, uint64_t hash, int wait_ms,
                   Held* held, bool check_named);

  // Lets go of a lock file that its name no longer leads to.
  void Forget(const std::shared_ptr<LockFile>& file);

  // The folder's lock file, opened (and created) when not yet open here, or
  // null. The first open in a process also clears the folder of temporary
  // files that no live writer can still be writing.
  std::shared_ptr<LockFile> Open(const std::string& dir, uint32_t* error);

  // Whether the record in the folder's lock file says that one of our
  // writers made the version with identity `id` of the file whose name
  // hashes to `hash`.
  bool MadeByOurWriter(const std::string& dir, uint64_t hash,
                       const Identity& id);

  // Around fork(): the process's locks are taken by atomic_file's handlers.
  void LockForFork();
  void UnlockAfterFork(bool child);

 private:
  static constexpr size_t kMaxFolders = 8;

  void RemoveLeftovers(LockFile& file);

  std::mutex mu_;  // guards files_
  std::vector<std::shared_ptr<LockFile>> files_;
  std::mutex stripes_[kStripes];
};

}  // namespace zaridere::platform::writer_lock

#endif  // ZARIDERE_PLATFORM_POSIX_WRITER_LOCK_H_
