// SPDX-License-Identifier: MIT
// The private folders of the POSIX layer: the base folder that takes the
// Windows directory's place, the folders below it, the folder of the default
// log, and how each is made and checked so that no other user can enter it
// or take it away.
#ifndef ZARIDERE_PLATFORM_POSIX_FOLDERS_H_
#define ZARIDERE_PLATFORM_POSIX_FOLDERS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zaridere::platform::folders {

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

}  // namespace zaridere::platform::folders

#endif  // ZARIDERE_PLATFORM_POSIX_FOLDERS_H_
