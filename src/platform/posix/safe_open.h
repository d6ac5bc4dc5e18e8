// SPDX-License-Identifier: MIT
// Opening the files and folders of the POSIX layer so that nothing that
// stands at a name can block a call or lead it somewhere else.
//
// Two dangers, two rules:
//
// - A FIFO, socket or device where a file belongs would hold an open() (or
//   every read after it) for as long as nobody opens its other end. Every
//   open here adds O_NONBLOCK, O_NOFOLLOW and O_CLOEXEC, and a file that is
//   opened without O_DIRECTORY must turn out, by fstat of its descriptor, to
//   be a regular file before the caller sees it; anything else is closed
//   again and answered as EPERM (a FIFO or socket opened for writing with
//   no reader answers ENXIO from the kernel). O_NONBLOCK changes nothing
//   for a regular file.
// - A folder above the base that another user may write (a shared
//   XDG_CACHE_HOME, a HOME that is not the caller's own) can be swapped
//   between two of our calls for a link to a folder of theirs. The base is
//   therefore checked once and held open (AdoptBase), and every path below
//   it is resolved relative to that descriptor, beneath it and through no
//   symbolic link: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
//   the kernel has it, else one openat with O_NOFOLLOW per level. Renaming
//   or swapping a folder above the base then changes nothing for us.
//
// A base that was removed (its descriptor shows no link left) is looked up
// by name again the first time a path below it is not found, and taken if
// it passes the same check; one that was only renamed or swapped away stays
// the one we use. Paths that do not lie below the base (the registry store,
// the log, files callers name) are opened by name, with the same rules for
// their last level.
//
// Every function answers as the system call it stands for: -1 (or a null
// DIR) with errno set on failure. All are safe to call from any thread.
#ifndef ZARIDERE_PLATFORM_POSIX_SAFE_OPEN_H_
#define ZARIDERE_PLATFORM_POSIX_SAFE_OPEN_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zaridere::platform::safe_open {

// Takes `path` (absolute, no trailing '/') as the base folder: opens it
// without following a link and checks that it is a directory of ours that
// nobody else may write. Answers 0, or an error code with the base held
// before left as it was (kErrorAccessDenied for a folder that fails the
// check). Taking the same folder again costs an open, an fstat and a close.
uint32_t AdoptBase(const std::string& path);
// Records that the base folder at `path` failed its check. Unless a base
// of that path is held already (which then stays: it is still the folder
// that was checked), every path below it is refused with EACCES until a
// base of that path is adopted, instead of being opened by name through
// whatever stands there now.
void RefuseBase(const std::string& path);

// open(2) of `path` by the rules above. `mode` counts only with O_CREAT.
int Open(const char* path, int flags, mode_t mode = 0);
// The same, with the fstat of the file that the check made in *st (a file
// opened without O_DIRECTORY only).
int Open(const char* path, int flags, mode_t mode, struct stat* st);
// The same for `name` (one level, or several separated by '/') relative to
// the open folder `dir_fd`, beneath it and through no link: for callers
// that hold a folder's descriptor already.
int OpenAt(int dir_fd, const char* name, int flags, mode_t mode = 0);
// A descriptor of the folder (O_RDONLY | O_DIRECTORY), for *at calls and
// for listing it.
int OpenDirectory(const char* path);
// The folder's entries, read through a descriptor opened as OpenDirectory
// does; closedir releases both.
DIR* OpenDirectoryStream(const char* path);

// lstat(2). Below the base the levels between the base and the last name
// are taken as they are: nobody but the base's owner can put a link there.
int Stat(const char* path, struct stat* st);
// unlink(2) and mkdir(2); below the base, in the folder resolved as Open
// resolves it.
int Unlink(const char* path);
int MakeDirectory(const char* path, mode_t mode);

// Moves on whenever another base is taken (or refused, or forgotten); one
// atomic load.
uint64_t BaseGeneration();
// For a path `<base>/<folder>/<name>`, exactly one folder below the base, a
// descriptor of that folder (O_PATH | O_DIRECTORY) resolved as Open resolves
// it, the last name in *name and the base's generation from before the
// folder was resolved in *generation; -1 for any other path.
int OpenFolderBelowBase(const char* path, std::string* name,
                        uint64_t* generation);
// Tests: forget the base (paths are then opened by name), and take the
// resolution without openat2 that older kernels get.
void ForgetBaseForTesting();
void SetOpenat2ForTesting(bool enabled);

}  // namespace zaridere::platform::safe_open

#endif  // ZARIDERE_PLATFORM_POSIX_SAFE_OPEN_H_
