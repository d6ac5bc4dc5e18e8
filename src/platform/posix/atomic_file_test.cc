// SPDX-License-Identifier: MIT
// Snapshots and updates called directly: what each decision leaves behind,
// the files and names that are refused, a lock file that goes away under a
// writer, an updater that throws, and when a read sees a version that
// another process or program made.
#include "platform/posix/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform.h"
#include "platform/posix/fd_io.h"
#include "support/child.h"

namespace zaridere::platform::atomic_file {
namespace {

using test::Child;
using test::FreshDirectory;
using test::ReadFile;
using test::WriteFile;

constexpr char kNone[] = "<none>";

// The names in `dir` but "." and "..", sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LockAnd(const std::string& name) {
  return {kLockFileName, name};
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Whether nothing about the inode at a name moved: neither its data nor its
// status (a write in place or a chmod moves the change time).
void ExpectUntouched(const struct stat& before, const std::string& path) {
  struct stat after = LstatOf(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

// What a read answers now: the bytes, kNone for no file, or the error.
std::string Snapshot(const std::string& path) {
  FileImagePtr image;
  uint32_t r = ReadImage(path, &image);
  if (r != kErrorSuccess) return "error " + std::to_string(r);
  return image == nullptr ? kNone : std::string(image->bytes());
}

// Appends `letter` to the file's contents (to nothing when it is missing).
uint32_t Append(const std::string& path, const std::string& letter) {
  return Update(path, [&](const FileImage* current, std::string* out) {
    *out = current != nullptr ? std::string(current->bytes()) : "";
    *out += letter;
    return Decision::kReplace;
  });
}

// args: path, letter. Another process's writer appends once.
ZR_CHILD_ROLE(atomic_file_append) {
  return Append(args.at(0), args.at(1)) == kErrorSuccess ? 0 : 3;
}

void ChildAppends(const std::string& path, const std::string& letter) {
  Child child = Child::Start("atomic_file_append", {path, letter});
  ASSERT_TRUE(child.valid());
  ASSERT_EQ(child.Wait(), 0);
}

// A fresh folder right below the base, where versions read again and again
// are answered on their watch's word.
std::string WatchedFolder() {
  SetWatchEnabled(true);
  char base[512] = {};
  EXPECT_GT(WindowsDirectory(base, sizeof base), 0u);
  std::string dir = std::string(base) + "/atomic-XXXXXX";
  return mkdtemp(dir.data()) != nullptr ? dir : "";
}

// Binds a socket at `dir`/`name` (relative to the folder, so that a long
// path fits); answers it, not ok() on failure.
Fd SocketIn(const std::string& dir, const char* name) {
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name);
  Fd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool ok = s.ok() && here.ok() && chdir(dir.c_str()) == 0 &&
            bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (here.ok()) ok = fchdir(here.get()) == 0 && ok;
  if (!ok) s.reset();
  return s;
}

// Each decision, over an existing file and over none. A decision other than
// kReplace writes nothing even when the updater filled in new contents.
TEST(AtomicFileTest, EachDecisionLeavesTheFileAsItSays) {
  struct Case {
    bool exists;
    Decision decision;
    uint32_t answer;
  };
  const Case cases[] = {
      {true, Decision::kKeep, kErrorSuccess},
      {true, Decision::kReplace, kErrorSuccess},
      {true, Decision::kRefuse, kErrorInvalidParameter},
      {false, Decision::kKeep, kErrorSuccess},
      {false, Decision::kReplace, kErrorSuccess},
      {false, Decision::kRefuse, kErrorInvalidParameter},
  };
  for (int n = 0; n < 12; ++n) {
    const Case& c = cases[n % 6];
    // Through UpdateImage, whose updater makes its replacement itself.
    const bool image = n >= 6;
    SCOPED_TRACE(testing::Message()
                 << (image ? "UpdateImage" : "Update") << ", exists "
                 << c.exists << ", decision " << static_cast<int>(c.decision));
    const std::string dir = FreshDirectory("atomic-decision");
    const std::string path = dir + "/f";
    struct stat before {};
    Fd old;  // the file as it was
    if (c.exists) {
      ASSERT_TRUE(WriteFile(path, "old"));
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      before = LstatOf(path);
      old.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(old.ok());
    }
    std::vector<std::string> seen;
    auto decide = [&](const FileImage* current) {
      seen.push_back(current != nullptr ? std::string(current->bytes())
                                        : kNone);
      return c.decision;
    };
    std::shared_ptr<FileImage> made;
    uint32_t r =
        image ? UpdateImage(
                    path,
                    [&](const FileImagePtr& current,
                        std::shared_ptr<FileImage>* out) {
                      made = std::make_shared<FileImage>(std::string("new"));
                      *out = made;
                      return decide(current.get());
                    })
              : Update(path, [&](const FileImage* current, std::string* out) {
                  *out = "new";
                  return decide(current);
                });
    EXPECT_EQ(r, c.answer);
    EXPECT_EQ(seen, std::vector<std::string>{c.exists ? "old" : kNone});

    const bool replaced = c.decision == Decision::kReplace;
    EXPECT_EQ(Names(dir), replaced || c.exists
                              ? LockAnd("f")
                              : std::vector<std::string>{kLockFileName});
    EXPECT_EQ(Snapshot(path), replaced ? "new" : c.exists ? "old" : kNone);
    if (replaced) {
      struct stat st = LstatOf(path);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(ReadFile(path), "new");
      // Where the file system keeps the writer's stamp to the nanosecond,
      // the image written is the one a read answers.
      if (image && st.st_mtim.tv_nsec != 0) {
        FileImagePtr read;
        ASSERT_EQ(ReadImage(path, &read), kErrorSuccess);
        EXPECT_EQ(read.get(), made.get());
      }
    }
    if (old.ok()) {
      // A replaced file was unlinked whole, not written through.
      struct stat old_st {};
      ASSERT_EQ(fstat(old.get(), &old_st), 0);
      EXPECT_EQ(old_st.st_nlink, replaced ? 0u : 1u);
      char buf[8] = {};
      EXPECT_EQ(pread(old.get(), buf, sizeof buf, 0), 3);
      EXPECT_EQ(std::string(buf), "old");
      if (!replaced) ExpectUntouched(before, path);
    }
  }
}

// A file in a folder that is missing, or under a level that is no folder:
// an update answers kErrorPathNotFound without asking its updater and
// makes no folder or file; a read finds no file.
TEST(AtomicFileTest, AMissingFolderIsNotFoundAndNothingIsMade) {
  const std::string dir = FreshDirectory("atomic-missing");
  ASSERT_TRUE(WriteFile(dir + "/plain", "x"));
  for (const std::string& path :
       {dir + "/gone/f", dir + "/gone/deeper/f", dir + "/plain/f"}) {
    SCOPED_TRACE(path);
    int calls = 0;
    EXPECT_EQ(Update(path,
                     [&](const FileImage*, std::string* out) {
                       ++calls;
                       *out = "new";
                       return Decision::kReplace;
                     }),
              kErrorPathNotFound);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Snapshot(path), kNone);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"plain"});
    EXPECT_EQ(ReadFile(dir + "/plain"), "x");
  }
}

// A file over the caller's bound, or one of a megabyte or more with a hole
// anywhere in it, is damaged: neither a read nor an update takes it in, and
// the update leaves it exactly as it was (holes included).
TEST(AtomicFileTest, ADamagedFileIsNeitherReadNorRewritten) {
  constexpr off_t kMiB = off_t{1} << 20;
  constexpr size_t kBound = 4096;
  struct Case {
    const char* what;
    off_t size;
    off_t data_at;  // the one written stretch; the rest is a hole
    off_t data_size;
    size_t largest;
    bool damaged;
  };
  const Case cases[] = {
      {"dense, at the bound", kBound, 0, kBound, kBound, false},
      {"dense, a byte over the bound", kBound + 1, 0, kBound + 1, kBound, true},
      {"all hole, a megabyte", kMiB, 0, 0, kLargestFile, true},
      {"all hole, a byte short of a megabyte", kMiB - 1, 0, 0, kLargestFile,
       false},
      {"a megabyte, a hole at its end", kMiB, 0, 64 << 10, kLargestFile, true},
      {"a megabyte, a hole at its start", kMiB, kMiB - 4096, 4096, kLargestFile,
       true},
  };
  const std::string dir = FreshDirectory("atomic-damaged");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n++);
    const std::string path = dir + "/" + name;
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.ok());
    const std::string data(static_cast<size_t>(c.data_size), 'd');
    ASSERT_EQ(pwrite(fd.get(), data.data(), data.size(), c.data_at),
              static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(fd.get(), c.size), 0);
    fd.reset();
    const struct stat before = LstatOf(path);

    FileImagePtr image;
    uint32_t read = ReadImage(path, &image, c.largest);
    int calls = 0;
    uint32_t updated = Update(
        path,
        [&](const FileImage* current, std::string* out) {
          ++calls;
          EXPECT_NE(current, nullptr);
          *out = "new";
          return Decision::kReplace;
        },
        c.largest);
    if (c.damaged) {
      EXPECT_EQ(read, 223u);
      EXPECT_EQ(image, nullptr);
      EXPECT_EQ(updated, 223u);
      EXPECT_EQ(calls, 0);
      ExpectUntouched(before, path);
    } else {
      EXPECT_EQ(read, kErrorSuccess);
      ASSERT_NE(image, nullptr);
      std::string expect(static_cast<size_t>(c.size), '\0');
      expect.replace(static_cast<size_t>(c.data_at), data.size(), data);
      EXPECT_EQ(image->bytes(), expect);
      EXPECT_EQ(updated, kErrorSuccess);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(ReadFile(path), "new");
    }
    unlink(path.c_str());
    EXPECT_EQ(Names(dir), std::vector<std::string>{kLockFileName})
        << "no temporary file is left";
  }
}

// The bound is the call's, also for a version the cache holds: what this
// process wrote itself and so keeps at once is no exception.
TEST(AtomicFileTest, ACachedVersionOverTheBoundIsRefusedToo) {
  const std::string dir = FreshDirectory("atomic-cached-bound");
  const std::string path = dir + "/f";
  ASSERT_EQ(kErrorSuccess, Update(path, [](const FileImage*, std::string* out) {
              *out = std::string(100, 'x');
              return Decision::kReplace;
            }));
  FileImagePtr image;
  EXPECT_EQ(kErrorSuccess, ReadImage(path, &image));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(223u, ReadImage(path, &image, 8));
  EXPECT_EQ(image, nullptr);
  int calls = 0;
  EXPECT_EQ(223u, Update(
                      path,
                      [&](const FileImage*, std::string*) {
                        ++calls;
                        return Decision::kKeep;
                      },
                      8));
  EXPECT_EQ(calls, 0);
}

// Whatever stands at the name that is no regular file (the other end of a
// FIFO would hold an open for ever, a link leads elsewhere) is refused at
// once, by a read and by an update alike, and stays as it was.
TEST(AtomicFileTest, WhatIsNoRegularFileIsRefusedAndLeftAlone) {
  const std::string dir = FreshDirectory("atomic-special");
  const std::string target = dir + "/target";
  ASSERT_TRUE(WriteFile(target, "bytes"));
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  Fd sock = SocketIn(dir, "socket");
  ASSERT_TRUE(sock.ok());
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()),
            0);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  for (const char* name : {"fifo", "socket", "link", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const struct stat before = LstatOf(path);
    FileImagePtr image;
    EXPECT_EQ(ReadImage(path, &image), kErrorAccessDenied);
    EXPECT_EQ(image, nullptr);
    int calls = 0;
    EXPECT_EQ(Update(path,
                     [&](const FileImage*, std::string* out) {
                       ++calls;
                       *out = "new";
                       return Decision::kReplace;
                     }),
              kErrorAccessDenied);
    EXPECT_EQ(calls, 0);
    ExpectUntouched(before, path);
  }
  EXPECT_EQ(ReadFile(target), "bytes");
  EXPECT_EQ(Names(dir),
            (std::vector<std::string>{kLockFileName, "dangling", "fifo",
                                      "folder", "link", "socket", "target"}));
}

// The folder's lock file goes away while a writer holds it, and another
// process's writer, under the lock file the name leads to now, appends to
// the file. The first writer must not rename its version over that one: it
// starts again under the new lock, and its updater decides afresh from what
// it reads there.
TEST(AtomicFileTest, AnUpdateStartsAgainUnderTheLockItsNameLeadsToNow) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> take_away;
    const char* second_look;  // what the updater is shown the second time
    bool moved;               // the old folder lives on at dir + "-old"
  };
  const std::string lock = std::string("/") + kLockFileName;
  const Case cases[] = {
      {"lock file removed",
       [&](const std::string& dir) {
         ASSERT_EQ(unlink((dir + lock).c_str()), 0);
       },
       "0c", false},
      {"lock file replaced",
       [&](const std::string& dir) {
         ASSERT_TRUE(WriteFile(dir + "/other", ""));
         ASSERT_EQ(rename((dir + "/other").c_str(), (dir + lock).c_str()), 0);
       },
       "0c", false},
      {"folder moved away and made again",
       [](const std::string& dir) {
         ASSERT_EQ(rename(dir.c_str(), (dir + "-old").c_str()), 0);
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
       },
       "c", true},
      {"folder removed and made again",
       [](const std::string& dir) {
         ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
       },
       "c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = FreshDirectory("atomic-relock");
    const std::string path = dir + "/f";
    // This process holds the folder's lock file open from here on.
    ASSERT_EQ(Append(path, "0"), kErrorSuccess);
    std::vector<std::string> seen;
    uint32_t r = Update(path, [&](const FileImage* current, std::string* out) {
      seen.push_back(current != nullptr ? std::string(current->bytes())
                                        : kNone);
      if (seen.size() == 1) {
        c.take_away(dir);
        ChildAppends(path, "c");
      }
      *out = (current != nullptr ? std::string(current->bytes()) : "") + "p";
      return Decision::kReplace;
    });
    EXPECT_EQ(r, kErrorSuccess);
    EXPECT_EQ(seen, (std::vector<std::string>{"0", c.second_look}));
    EXPECT_EQ(ReadFile(path), std::string(c.second_look) + "p");
    EXPECT_EQ(Snapshot(path), std::string(c.second_look) + "p");
    EXPECT_EQ(Names(dir), LockAnd("f"));
    if (c.moved) {
      EXPECT_EQ(ReadFile(dir + "-old/f"), "0");
      EXPECT_EQ(Names(dir + "-old"), LockAnd("f"));
    }
    // Later writers of both processes meet under the new lock.
    ChildAppends(path, "c");
    ASSERT_EQ(Append(path, "q"), kErrorSuccess);
    EXPECT_EQ(Snapshot(path), std::string(c.second_look) + "pcq");
  }
}

// An updater that throws fails the update without the exception escaping,
// leaves the file and its folder as they were, and leaves the lock free for
// this process's next writer and another process's.
TEST(AtomicFileTest, AnUpdaterThatThrowsChangesNothing) {
  struct Case {
    const char* what;
    std::function<uint32_t(const std::string& path)> update;
  };
  const Case cases[] = {
      {"Update",
       [](const std::string& path) {
         return Update(path,
                       [](const FileImage*, std::string* out) -> Decision {
                         *out = "new";
                         throw std::runtime_error("updater");
                       });
       }},
      {"UpdateImage, its replacement made",
       [](const std::string& path) {
         return UpdateImage(
             path,
             [](const FileImagePtr&,
                std::shared_ptr<FileImage>* out) -> Decision {
               *out = std::make_shared<FileImage>(std::string("new"));
               throw std::bad_alloc();
             });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = FreshDirectory("atomic-throw");
    const std::string path = dir + "/f";
    ASSERT_EQ(Append(path, "old"), kErrorSuccess);
    const struct stat before = LstatOf(path);
    EXPECT_NE(c.update(path), kErrorSuccess);
    ExpectUntouched(before, path);
    EXPECT_EQ(Snapshot(path), "old");
    EXPECT_EQ(Names(dir), LockAnd("f"));
    ChildAppends(path, "c");
    EXPECT_EQ(Append(path, "p"), kErrorSuccess);
    EXPECT_EQ(Snapshot(path), "oldcp");
  }
}

// Another process's version is seen by the first read that starts after its
// write returned, whatever this process held of the file before: a version
// it wrote itself, one it read once, twice, or often enough to be answered
// on its watch's word.
TEST(AtomicFileTest, AnotherProcesssVersionIsSeenByTheNextRead) {
  const std::string watched = WatchedFolder();
  ASSERT_FALSE(watched.empty());
  for (const std::string& dir : {FreshDirectory("atomic-fresh"), watched}) {
    SCOPED_TRACE(dir);
    const std::string path = dir + "/f";
    int answered_by_watch = 0;
    for (int reads : {0, 1, 2, 3, 6}) {
      SCOPED_TRACE(reads);
      const std::string mine = "p" + std::to_string(reads);
      ASSERT_EQ(Update(path,
                       [&](const FileImage*, std::string* out) {
                         *out = mine;
                         return Decision::kReplace;
                       }),
                kErrorSuccess);
      for (int i = 0; i < reads; ++i) ASSERT_EQ(Snapshot(path), mine);
      answered_by_watch += IsWatched(path);
      ChildAppends(path, "c");
      EXPECT_EQ(Snapshot(path), mine + "c");
    }
    if (dir == watched) {
      EXPECT_GT(answered_by_watch, 0) << "the watch never answered";
    }
  }
}

// Another program rewrites the file in place, keeping its size, and puts
// its times back (as cp -p or tar would): once the change time differs
// from the version's, a read sees the new bytes. Both for a version our
// writer made and for one another program made that has settled, with the
// watch and by stat() alone.
TEST(AtomicFileTest, AChangeInPlaceIsSeenOnceItsChangeTimeDiffers) {
  const std::string dir = WatchedFolder();
  ASSERT_FALSE(dir.empty());
  int checked = 0;
  for (bool watch : {true, false}) {
    for (bool ours : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << (watch ? "watched" : "stat() alone") << ", made by "
                   << (ours ? "our writer" : "another program"));
      SetWatchEnabled(watch);
      const std::string path =
          dir + "/f" + std::to_string(watch) + std::to_string(ours);
      if (ours) {
        ASSERT_EQ(Append(path, "before"), kErrorSuccess);
      } else {
        ASSERT_TRUE(WriteFile(path, "before"));
      }
      // Past the time-stamp step, so that the version is kept and the
      // change below gets a change time of its own.
      test::SleepMs(30);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(Snapshot(path), "before");
      EXPECT_TRUE(IsCached(path));
      const struct stat before = LstatOf(path);

      Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd.ok());
      ASSERT_EQ(pwrite(fd.get(), "after!", 6, 0), 6);
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(futimens(fd.get(), times), 0);
      fd.reset();
      const struct stat after = LstatOf(path);
      ASSERT_EQ(after.st_ino, before.st_ino);
      ASSERT_EQ(after.st_size, before.st_size);
      ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      if (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
          after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
        continue;  // a file system whose change times are this coarse
      }
      ++checked;
      EXPECT_EQ(Snapshot(path), "after!");
    }
  }
  SetWatchEnabled(true);
  if (checked == 0) {
    GTEST_SKIP() << "no change moved the change time on this file system";
  }
}

}  // namespace
}  // namespace zaridere::platform::atomic_file
