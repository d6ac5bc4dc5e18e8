// SPDX-License-Identifier: MIT
#include "platform/posix/writer_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "common/ascii.h"
#include "common/hash.h"
#include "common/platform.h"
#include "platform/posix/atomic_file.h"
#include "platform/posix/error.h"
#include "platform/posix/folders.h"
#include "platform/posix/lock_file.h"
#include "platform/posix/safe_open.h"

namespace zaridere::platform::writer_lock {

namespace {

// Writers lock one byte of the folder's lock file, chosen by the file
// name's 64-bit hash: each of 2^40 hash values has a block of kLockBlock
// bytes from kLockBase on, whose first byte is the lock and whose next
// lock_file::kAges bytes are its waiters' line (lock_file::Place).
// Locks lie past the file's end and take no room, so the range is wide
// enough that two names of one folder share a byte about once in a
// trillion pairs; then they merely exclude each other. Nothing but the
// kernel's lock is kept for a lock, so a lock file that is truncated,
// zeroed or overwritten still excludes, and its holder's death frees it.
constexpr off_t kLockBase = off_t{1} << 40;
constexpr uint64_t kLockSpan = uint64_t{1} << 40;
constexpr off_t kLockBlock = 2 * lock_file::kAges;

off_t LockByte(uint64_t hash) {
  return kLockBase + kLockBlock * static_cast<off_t>(hash % kLockSpan);
}
off_t RecordAt(uint64_t hash) {
  return kRecordBase + static_cast<off_t>(hash % kRecordSlots) *
                           static_cast<off_t>(kRecordBytes);
}

// The target's name in a temporary file's name of the form TempName makes
// (".name.<inode>.zrtmp"), or of the earlier form without the inode.
std::string_view TempTarget(std::string_view temp) {
  std::string_view inner = temp.substr(1, temp.size() - 7);
  if (inner.size() > 17 && inner[inner.size() - 17] == '.' &&
      inner.substr(inner.size() - 16).find_first_not_of(kHexDigits) ==
          std::string_view::npos) {
    return inner.substr(0, inner.size() - 17);
  }
  return inner;
}

void PutWord(uint64_t v, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t GetWord(const unsigned char* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{in[i]} << (8 * i);
  return v;
}
uint64_t CheckWord(const uint64_t* words, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= words[i];
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  return h;
}

// The stripe the calling thread holds while it writes, if any.
thread_local const std::mutex* t_held_stripe = nullptr;

// Takes the lock byte of `hash`, with its stripe's mutex held: 0, EAGAIN or
// ETIMEDOUT when it was not had within `wait_ms` (0: only when it is free),
// or another errno.
int LockName(LockFile& file, uint64_t hash, int wait_ms) {
  const off_t byte = LockByte(hash);
  return lock_file::LockInTurn(file.fd.get(), byte, byte + 1, wait_ms,
                               &file.turns[hash % kStripes]);
}

void UnlockName(const LockFile& file, uint64_t hash) {
  lock_file::Unlock(file.fd.get(), LockByte(hash));
}

}  // namespace

uint64_t HashName(std::string_view name) { return Fnv1a(name); }

std::string TempName(std::string_view base, uint64_t hash, uint64_t lock_ino) {
  constexpr char kSuffix[] = ".zrtmp";
  auto hex = [](std::string* out, uint64_t v) {
    for (int shift = 60; shift >= 0; shift -= 4)
      *out += kHexDigits[(v >> shift) & 15];
  };
  if (1 + base.size() + 17 + sizeof kSuffix - 1 <= folders::kMaxFileName) {
    std::string name = ".";
    name.append(base);
    name += '.';
    hex(&name, lock_ino);
    name.append(kSuffix);
    return name;
  }
  // A name that is already long gets a hashed one. Names that share it
  // share their lock byte too (the byte comes from the same hash).
  std::string name = ".zrtmp-";
  hex(&name, hash);
  name += '-';
  hex(&name, lock_ino);
  return name;
}

void EncodeRecord(const Record& r, unsigned char* out) {
  uint64_t w[kRecordWords] = {kRecordMark,
                              r.name_hash,
                              r.generation,
                              r.id.dev,
                              r.id.ino,
                              static_cast<uint64_t>(r.id.size),
                              static_cast<uint64_t>(r.id.mtime_ns),
                              static_cast<uint64_t>(r.id.ctime_ns),
                              0,
                              0};
  w[8] = CheckWord(w, 8);
  for (size_t i = 0; i < kRecordWords; ++i) PutWord(w[i], out + 8 * i);
}

bool DecodeRecord(const unsigned char* in, Record* r) {
  uint64_t w[kRecordWords];
  for (size_t i = 0; i < kRecordWords; ++i) w[i] = GetWord(in + 8 * i);
  if (w[0] != kRecordMark || w[8] != CheckWord(w, 8)) return false;
  r->name_hash = w[1];
  r->generation = w[2];
  r->id = {w[3], w[4], static_cast<int64_t>(w[5]), static_cast<int64_t>(w[6]),
           static_cast<int64_t>(w[7])};
  return true;
}

bool ReadRecordBytes(const LockFile& file, uint64_t hash,
                     unsigned char (&bytes)[kRecordBytes]) {
  return pread(file.fd.get(), bytes, sizeof bytes, RecordAt(hash)) ==
         static_cast<ssize_t>(sizeof bytes);
}

void WriteRecordBytes(const LockFile& file, uint64_t hash,
                      const unsigned char (&bytes)[kRecordBytes]) {
  // A record that cannot be written only means that other processes wait
  // for the version to settle before they keep it.
  ssize_t written = pwrite(file.fd.get(), bytes, sizeof bytes, RecordAt(hash));
  (void)written;
}

void WriterLocks::Held::Release() {
  if (stripe_ == nullptr) return;
  UnlockName(*file_, hash_);
  t_held_stripe = nullptr;
  stripe_->unlock();
  stripe_ = nullptr;
  file_ = nullptr;
}

void WriterLocks::Held::Forsake() {
  std::shared_ptr<LockFile> file = file_;
  Release();
  if (file != nullptr) owner_->Forget(file);
}

bool WriterLocks::Held::StillNamed() const {
  struct stat named {};
  std::string lock_path = file_->dir + "/" + atomic_file::kLockFileName;
  return safe_open::Stat(lock_path.c_str(), &named) == 0 &&
         named.st_ino == file_->ino && named.st_dev == file_->dev;
}

uint32_t WriterLocks::Acquire(const std::string& dir, uint64_t hash,
                              int wait_ms, Held* held, bool check_named) {
  std::mutex& stripe = stripes_[hash % kStripes];
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t error = kErrorSuccess;
    std::shared_ptr<LockFile> file = Open(dir, &error);
    if (file == nullptr) return error;
    // Threads of this process queue on the stripe; its holder is writing,
    // or waiting for the file lock no longer than the deadline below.
    stripe.lock();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int rc = left.count() > 0
                 ? LockName(*file, hash, static_cast<int>(left.count()))
                 : ETIMEDOUT;
    if (rc != 0) {
      stripe.unlock();
      return rc == EAGAIN || rc == ETIMEDOUT ? kWaitTimeout
                                             : ErrorFromErrno(rc);
    }
    held->owner_ = this;
    held->file_ = file;
    held->stripe_ = &stripe;
    t_held_stripe = &stripe;
    held->hash_ = hash;
    // A lock file removed or replaced behind our back (say, with its
    // folder) protects nothing any more: others lock the one its name
    // leads to now. Start again with that.
    if (!check_named || held->StillNamed()) return kErrorSuccess;
    held->Release();
    Forget(file);
  }
  return kErrorAccessDenied;
}

void WriterLocks::Forget(const std::shared_ptr<LockFile>& file) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i] == file) {
      files_.erase(files_.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

std::shared_ptr<LockFile> WriterLocks::Open(const std::string& dir,
                                            uint32_t* error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& f : files_) {
      if (f->dir == dir) return f;
    }
  }
  // O_CREAT on the lock file in a missing folder fails with ENOENT: that
  // is the "missing directory" answer, and nothing has been created.
  Fd dir_fd(safe_open::OpenDirectory(dir.c_str()));
  if (!dir_fd.ok()) {
    *error = IsMissing(errno) ? kErrorPathNotFound : ErrorFromErrno(errno);
    return nullptr;
  }
  Fd fd(safe_open::OpenAt(dir_fd.get(), atomic_file::kLockFileName,
                          O_RDWR | O_CREAT, 0600));
  if (!fd.ok()) {
    *error = IsMissing(errno) ? kErrorPathNotFound : ErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  auto file = std::make_shared<LockFile>();
  file->fd = std::move(fd);
  file->dir = dir;
  file->dev = st.st_dev;
  file->ino = st.st_ino;
  file->dir_fd = std::move(dir_fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& f : files_) {
      if (f->dir == dir) return f;  // another thread was quicker
    }
    if (files_.size() >= kMaxFolders) files_.erase(files_.begin());
    files_.push_back(file);
  }
  RemoveLeftovers(*file);
  return file;
}

bool WriterLocks::MadeByOurWriter(const std::string& dir, uint64_t hash,
                                  const Identity& id) {
  uint32_t error = kErrorSuccess;
  std::shared_ptr<LockFile> file = Open(dir, &error);
  if (file == nullptr) return false;
  unsigned char bytes[kRecordBytes];
  if (!ReadRecordBytes(*file, hash, bytes)) {
    return false;
  }
  Record r;
  if (!DecodeRecord(bytes, &r) || r.name_hash != hash) return false;
  return snapshot_cache::Same(r.id, id);
}

void WriterLocks::LockForFork() {
  for (std::mutex& m : stripes_) m.lock();
  mu_.lock();
}

void WriterLocks::UnlockAfterFork(bool child) {
  if (child) {
    // The child's copies of the descriptors share the parent's open file
    // descriptions, so they would share its locks: the child opens its own.
    // Closing the copies leaves the parent's locks alone.
    files_.clear();
  }
  mu_.unlock();
  for (std::mutex& m : stripes_) m.unlock();
}

// A writer killed between creating its temporary file and the rename
// leaves the file behind. Temporary files are named after their target
// (".name.<inode>.zrtmp", or ".name.zrtmp" from before) or after its hash
// (".zrtmp-<hex>..."), so each one's lock byte is known: when that byte
// can be had at once, no live writer is writing the file, and it goes.
void WriterLocks::RemoveLeftovers(LockFile& file) {
  int list_fd = fcntl(file.dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return;
  // The copy shares its offset with the folder's descriptor, which no
  // other call reads entries through.
  DIR* d = fdopendir(list_fd);
  if (d == nullptr) {
    close(list_fd);
    return;
  }
  rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > 6 && name[0] == '.' &&
        (name.substr(name.size() - 6) == ".zrtmp" ||
         name.substr(0, 7) == ".zrtmp-")) {
      names.emplace_back(name);
    }
  }
  closedir(d);
  for (const std::string& name : names) {
    uint64_t hash = 0;
    if (name.compare(0, 7, ".zrtmp-") == 0) {
      hash = std::strtoull(name.c_str() + 7, nullptr, 16);
    } else {
      hash = HashName(TempTarget(name));
    }
    std::mutex& stripe = stripes_[hash % kStripes];
    // This thread may hold a stripe itself (a folder opened again while
    // it writes): trying that one again would be undefined.
    if (&stripe == t_held_stripe || !stripe.try_lock()) continue;
    if (LockName(file, hash, 0) == 0) {
      unlinkat(file.dir_fd.get(), name.c_str(), 0);
      UnlockName(file, hash);
    }
    stripe.unlock();
  }
}

}  // namespace zaridere::platform::writer_lock
