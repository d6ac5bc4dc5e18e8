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
//   folder, one byte per file name hash). A lock on the file itself would
//   protect nothing once it has been renamed over.
#ifndef ZARIDERE_PLATFORM_POSIX_ATOMIC_FILE_H_
#define ZARIDERE_PLATFORM_POSIX_ATOMIC_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zaridere::platform::atomic_file {

// The name of the lock file in every folder that holds our files.
inline constexpr char kLockFileName[] = ".zaridere.lock";

// The bytes of one version of a file. Immutable once made, so that it can be
// shared between threads and kept in the snapshot cache.
class FileImage {
 public:
  FileImage(std::string bytes, uint32_t form)
      : owned_(std::move(bytes)), form_(form) {
    view_ = owned_;
  }
  FileImage(std::unique_ptr<char[]> raw, size_t size)
      : raw_(std::move(raw)), view_(raw_.get(), size) {}
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  std::string_view bytes() const { return view_; }
  // What the writer that made these bytes in this process vouched for (see
  // Update); 0 for bytes read from the disk, which nobody vouches for.
  uint32_t form() const { return form_; }

 private:
  std::string owned_;            // contents a writer produced
  std::unique_ptr<char[]> raw_;  // contents read from disk, not zero-filled
  std::string_view view_;
  uint32_t form_ = 0;
};

using FileImagePtr = std::shared_ptr<const FileImage>;

// Reads the file as one snapshot: answers 0 with its bytes in *image, or 0
// with *image null when no file of that name exists, or an error code.
uint32_t ReadImage(const std::string& path, FileImagePtr* image);

// What an update does with the file.
enum class Decision {
  kKeep,     // the file stays as it is (nothing is written)
  kReplace,  // the new contents replace the file
  kRefuse,   // nothing is written and the update fails
};

// A non-owning reference to a callable, so that updates need no allocation.
template <typename Signature>
class FunctionRef;
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design, like a function pointer.
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(
              std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const {
    return call_(object_, std::forward<Args>(args)...);
  }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Given the current contents (null when the file does not exist), decides
// and on kReplace fills *replacement with the new contents.
using Updater =
    FunctionRef<Decision(const FileImage* current, std::string* replacement)>;

// Updates the file under its writer lock: reads the current contents, asks
// `update`, and on kReplace writes the replacement to a temporary file in the
// same folder (mode 0600) and renames it over the file. Answers 0 also for
// kKeep; kErrorPathNotFound when the folder does not exist (nothing is
// created then); kErrorInvalidParameter for kRefuse; or the error of the
// failed step, with the file unchanged. No exception escapes.
// `form` is what the caller vouches for about every replacement it makes
// (for instance that it is in a canonical layout); later snapshots of those
// bytes in this process carry it, so that the caller need not check again.
uint32_t Update(const std::string& path, Updater update, uint32_t form = 0);

// The snapshot cache is on by default. Tests and benchmarks switch it off to
// exercise and measure the path that reads the file every time; switching it
// off also drops what it holds.
void SetCacheEnabled(bool enabled);

}  // namespace zaridere::platform::atomic_file

#endif  // ZARIDERE_PLATFORM_POSIX_ATOMIC_FILE_H_
