// SPDX-License-Identifier: MIT
// Whole-file snapshots and atomic, lost-update-free rewrites of the small
// text files the POSIX layer keeps: the profile files and the registry
// store. Both go through this one helper so that they share one locking and
// replacement discipline:
//
// - A file is only ever replaced, never changed in place: a writer writes
//   the new contents to a temporary file in the same folder and renames it
//   over the old one. A reader opens the path and reads whatever inode it
//   names, so it sees the old file or the new one, whole, and needs no lock.
// - Writers of one file serialize on an open file description lock in a lock
//   file that is never replaced or removed (".zaridere.lock" in the file's
//   folder, one byte per file name hash; writer_lock.h). A lock on the file
//   itself would protect nothing once it has been renamed over. A writer
//   waits at most kWriterLockWaitMs; a holder that is stopped or hung makes
//   the write fail instead of blocking it for ever.
// - Recently read and written versions are kept in a snapshot cache of
//   bounded size (snapshot_cache.h), so that a read of an unchanged file
//   costs one stat(), and once a version has been read again and again, only
//   one read() of the process's watch queue (file_watch.h).
#ifndef ZARIDERE_PLATFORM_POSIX_ATOMIC_FILE_H_
#define ZARIDERE_PLATFORM_POSIX_ATOMIC_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/function_ref.h"

namespace zaridere::platform::atomic_file {

// The registry store names it through this namespace.
using zaridere::FunctionRef;

// The name of the lock file in every folder that holds our files.
inline constexpr char kLockFileName[] = ".zaridere.lock";

// How long a writer waits for another writer of the same file. Writes of
// even the largest session files take milliseconds; five seconds only run
// out behind a holder that no longer makes progress.
inline constexpr int kWriterLockWaitMs = 5000;

// The bytes of one version of a file. Immutable once shared, so that it can
// be handed between threads and kept in the snapshot cache.
class FileImage {
 public:
  explicit FileImage(std::string bytes) : owned_(std::move(bytes)) {
    view_ = owned_;
  }
  // Bytes that need not be zero-filled first.
  FileImage(std::unique_ptr<char[]> raw, size_t size)
      : raw_(std::move(raw)), view_(raw_.get(), size) {}
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  std::string_view bytes() const { return view_; }

  // What a reader derives from the bytes (the profile layer's index), made
  // by the first caller and shared by all later ones; `make` sets *size to
  // the memory it holds, which counts against the cache's budget.
  const void* Derived(
      FunctionRef<std::shared_ptr<const void>(const FileImage&, size_t* size)>
          make) const {
    // A mutex rather than std::call_once, which makes a system call each
    // time it completes.
    if (!has_derived_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(derive_mu_);
      if (!has_derived_.load(std::memory_order_relaxed)) {
        size_t size = 0;
        derived_ = make(*this, &size);
        derived_size_.store(size, std::memory_order_relaxed);
        has_derived_.store(true, std::memory_order_release);
      }
    }
    return derived_.get();
  }
  // Whether Derived has made its data already (a call then costs nothing).
  bool HasDerived() const {
    return has_derived_.load(std::memory_order_acquire);
  }
  // Counts the reads of this version; answers how many came before, so that
  // a reader can leave deriving to the second one.
  uint32_t CountRead() const {
    return reads_.fetch_add(1, std::memory_order_relaxed);
  }
  // Gives an image its derived data before it is shared (a writer that
  // carried its index over from the version before).
  void Preset(std::shared_ptr<const void> derived, size_t size) {
    Derived([&](const FileImage&, size_t* s) {
      *s = size;
      return std::move(derived);
    });
  }

  // Memory the image holds, its derived data included.
  size_t footprint() const {
    return view_.size() + derived_size_.load(std::memory_order_relaxed);
  }

 private:
  std::string owned_;
  std::unique_ptr<char[]> raw_;
  std::string_view view_;
  mutable std::mutex derive_mu_;
  mutable std::shared_ptr<const void> derived_;
  mutable std::atomic<size_t> derived_size_{0};
  mutable std::atomic<bool> has_derived_{false};
  mutable std::atomic<uint32_t> reads_{0};
};

using FileImagePtr = std::shared_ptr<const FileImage>;

// The largest file a reader takes unless it says otherwise: more than any
// registry store or server file that was ever written reaches.
inline constexpr size_t kLargestFile = size_t{16} << 20;

// Reads the file as one snapshot: answers 0 with its bytes in *image, or 0
// with *image null when no file of that name exists, or an error code.
// The name is opened as safe_open.h says: a FIFO, socket or device there is
// refused at once (kErrorAccessDenied), and so is a link. A file of more
// than `largest` bytes, or one of a megabyte or more with holes in it (our
// writers leave none), is damaged: it is not read, and the answer is
// ERROR_FILE_TOO_LARGE (223).
uint32_t ReadImage(const std::string& path, FileImagePtr* image,
                   size_t largest = kLargestFile);

// What an update does with the file.
enum class Decision {
  kKeep,     // the file stays as it is (nothing is written)
  kReplace,  // the new contents replace the file
  kRefuse,   // nothing is written and the update fails
};

// Given the current contents (null when the file does not exist), decides
// and on kReplace fills *replacement with the new contents.
using Updater =
    FunctionRef<Decision(const FileImage* current, std::string* replacement)>;
// The same, with the new contents as an image that the cache keeps as the
// file's current version (with whatever it was preset with).
using ImageUpdater = FunctionRef<Decision(
    const FileImagePtr& current, std::shared_ptr<FileImage>* replacement)>;

// Updates the file under its writer lock: reads the current contents (as
// ReadImage with the same bound), asks `update`, and on kReplace writes the
// replacement to a temporary file in the same folder (mode 0600, made
// afresh) and renames it over the file. Answers 0 also for kKeep;
// kErrorPathNotFound when the folder does not exist (nothing is created
// then); kErrorInvalidParameter for kRefuse; kWaitTimeout when the writer
// lock was not had within kWriterLockWaitMs; ERROR_FILE_TOO_LARGE for a
// damaged file or a replacement over `largest`; or the error of the failed
// step, with the file unchanged. Should the folder's lock file turn out to
// have been removed or replaced when the new version is ready, the update
// starts again under the lock its name leads to now: `update` may be asked
// more than once and must decide from `current` alone. No exception
// escapes.
uint32_t Update(const std::string& path, Updater update,
                size_t largest = kLargestFile);
uint32_t UpdateImage(const std::string& path, ImageUpdater update,
                     size_t largest = kLargestFile);

// The snapshot cache is on by default. Tests and benchmarks switch it off to
// exercise and measure the path that reads the file every time; switching it
// off also drops what it holds.
void SetCacheEnabled(bool enabled);

// The cache's budget in bytes (images and what was derived from them);
// tests make it small to see eviction. Answers the budget before.
size_t SetCacheBudget(size_t bytes);
// Whether the cache holds a version of `path` now that a read would trust
// (for tests).
bool IsCached(const std::string& path);
// Whether the next read of `path` would be answered on the word of its
// watch alone, with no stat() (for tests).
bool IsWatched(const std::string& path);
// Switches the watches off (or on again), for tests and benchmarks of the
// stat() rule alone.
void SetWatchEnabled(bool enabled);

// Runs `body` while holding the writer lock of `path`, for tests that need
// a holder that stops or dies. Answers as Update does for the lock.
uint32_t WithWriterLock(const std::string& path, FunctionRef<void()> body);

// Tests shorten the writer's wait; 0 restores kWriterLockWaitMs.
void SetWriterLockWaitForTesting(int ms);

}  // namespace zaridere::platform::atomic_file

#endif  // ZARIDERE_PLATFORM_POSIX_ATOMIC_FILE_H_
