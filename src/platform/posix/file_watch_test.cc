// SPDX-License-Identifier: MIT
// A version the cache answers on its watch's word alone is never stale,
// whoever changed the file and however.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/platform.h"
#include "platform/posix/atomic_file.h"
#include "support/child.h"

namespace zaridere::platform {
namespace {

using test::WriteFile;

// A fresh folder right below the base, where files are watched (even
// where the system allows few watch queues).
std::string WatchedFolder(const std::string& tag) {
  atomic_file::SetWatchEnabled(true);
  char base[512] = {};
  EXPECT_GT(WindowsDirectory(base, sizeof base), 0u);
  static int counter = 0;
  for (;;) {
    std::string dir = std::string(base) + "/" + tag + "-" +
                      std::to_string(getpid()) + "-" +
                      std::to_string(counter++);
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return "";
  }
}

std::string Read(const std::string& path) {
  char buf[32];
  GetProfileString("a", "k", "gone", buf, sizeof buf, path.c_str());
  return buf;
}

// Keeps the file's times as they were (as cp -p or tar would), so that only
// the inode or its change time could tell.
void KeepTimes(const std::string& path, const struct stat& before) {
  timespec times[2] = {before.st_atim, before.st_mtim};
  EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

struct Change {
  const char* what;
  const char* expect;
  std::function<void(const std::string& dir, const std::string& path,
                     const struct stat& before)>
      make;
};

TEST(FileWatch, ChangesBehindTheLayersBackAreSeen) {
  const Change changes[] = {
      {"rewritten in place", "9",
       [](const std::string&, const std::string& path, const struct stat& b) {
         int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         const char text[] = "[a]\r\nk=9\r\n";
         ASSERT_EQ(static_cast<ssize_t>(sizeof text - 1),
                   pwrite(fd, text, sizeof text - 1, 0));
         close(fd);
         KeepTimes(path, b);
       }},
      {"renamed over", "8",
       [](const std::string& dir, const std::string& path,
          const struct stat& b) {
         ASSERT_TRUE(WriteFile(dir + "/new", "[a]\r\nk=8\r\n"));
         KeepTimes(dir + "/new", b);
         ASSERT_EQ(0, rename((dir + "/new").c_str(), path.c_str()));
       }},
      {"removed", "gone",
       [](const std::string&, const std::string& path, const struct stat&) {
         ASSERT_EQ(0, unlink(path.c_str()));
       }},
      {"written through a hard link in another folder", "7",
       [](const std::string& dir, const std::string& path,
          const struct stat& b) {
         const std::string other = dir + "-other";
         ASSERT_EQ(0, mkdir(other.c_str(), 0700));
         ASSERT_EQ(0, link(path.c_str(), (other + "/h").c_str()));
         int fd = open((other + "/h").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(10, pwrite(fd, "[a]\r\nk=7\r\n", 10, 0));
         close(fd);
         KeepTimes(path, b);
         unlink((other + "/h").c_str());
         rmdir(other.c_str());
       }},
      {"folder moved away and made again", "6",
       [](const std::string& dir, const std::string& path,
          const struct stat& b) {
         ASSERT_EQ(0, rename(dir.c_str(), (dir + "-old").c_str()));
         ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
         ASSERT_TRUE(WriteFile(path, "[a]\r\nk=6\r\n"));
         KeepTimes(path, b);
         std::system(("rm -rf '" + dir + "-old'").c_str());
       }},
      {"folder removed and made again", "5",
       [](const std::string& dir, const std::string& path,
          const struct stat& b) {
         ASSERT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
         ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
         ASSERT_TRUE(WriteFile(path, "[a]\r\nk=5\r\n"));
         KeepTimes(path, b);
       }},
      {"written by a forked child that read it first", "4",
       [](const std::string&, const std::string& path, const struct stat&) {
         pid_t pid = fork();
         ASSERT_NE(-1, pid);
         if (pid == 0) {
           // The child shares the parent's queue: were it to read it, the
           // parent would miss the event of this very write.
           bool ok = Read(path) == "1" && Read(path) == "1" &&
                     Read(path) == "1" &&
                     WriteProfileString("a", "k", "4", path.c_str());
           _exit(ok ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(pid, waitpid(pid, &status, 0));
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const std::string dir = WatchedFolder("watch");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/w.ini";
    ASSERT_TRUE(WriteProfileString("a", "k", "1", path.c_str()));
    // The third read of a version is the first that its watch answers.
    for (int i = 0; i < 3; ++i) ASSERT_EQ("1", Read(path));
    ASSERT_TRUE(atomic_file::IsWatched(path));
    struct stat before {};
    ASSERT_EQ(0, stat(path.c_str(), &before));
    c.make(dir, path, before);
    EXPECT_FALSE(atomic_file::IsWatched(path));
    EXPECT_EQ(c.expect, Read(path));
    // And the next version is watched in turn, once it has settled (a
    // version another program made may still change unseen by its times).
    if (std::strcmp(c.expect, "gone") != 0) {
      usleep(30000);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(c.expect, Read(path));
      EXPECT_TRUE(atomic_file::IsWatched(path));
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

// A write through a shared mapping makes no event that a watch sees, but
// it moves the file's times where the file system keeps them: a read that
// starts a millisecond later sees it, however long the version was watched.
TEST(FileWatch, AWriteThroughAMappingIsSeenAMillisecondLater) {
  const std::string dir = WatchedFolder("mapped");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/m.ini";
  ASSERT_TRUE(WriteProfileString("a", "k", "1", path.c_str()));
  // The other program maps the file before the watch is made and keeps it
  // mapped, so that no open or close of it shows either.
  struct stat before {};
  ASSERT_EQ(0, stat(path.c_str(), &before));
  const size_t size = static_cast<size_t>(before.st_size);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, map);
  for (int i = 0; i < 3; ++i) ASSERT_EQ("1", Read(path));
  ASSERT_TRUE(atomic_file::IsWatched(path));
  usleep(20000);  // past the file system's clock step
  char* value = static_cast<char*>(memmem(map, size, "k=1", 3));
  ASSERT_NE(nullptr, value);
  value[2] = '2';
  struct stat after {};
  ASSERT_EQ(0, stat(path.c_str(), &after));
  const bool times_moved = after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                           after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
  if (times_moved) {
    usleep(2000);
    EXPECT_EQ("2", Read(path));
  }
  munmap(map, size);
  close(fd);
  std::system(("rm -rf '" + dir + "'").c_str());
  if (!times_moved) {
    GTEST_SKIP() << "this file system keeps a mapped write's times as they "
                    "were, so nothing can tell that write";
  }
}

// Another process of ours replaces the file over and over while this one
// reads it on the watch's word: every read sees at least the last value the
// writer had finished before the read began.
ZR_CHILD_ROLE(file_watch_writer) {
  const std::string& path = args.at(0);
  const std::string& done = args.at(1);
  const int count = std::atoi(args.at(2).c_str());
  for (int i = 1; i <= count; ++i) {
    if (!WriteProfileString("a", "k", std::to_string(i).c_str(), path.c_str()))
      return 2;
    // Told after the write returned, through a file outside the watch.
    if (!WriteFile(done, std::to_string(i))) return 3;
    if (i % 50 == 0) usleep(2000);  // long enough for the reader's watch
  }
  return 0;
}

TEST(FileWatch, AnotherWritersVersionsAreNeverMissed) {
  const std::string dir = WatchedFolder("watch-writer");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/w.ini";
  const std::string done = test::FreshDirectory("watch-done") + "/done";
  ASSERT_TRUE(WriteProfileString("a", "k", "0", path.c_str()));
  constexpr int kCount = 1500;
  test::Child writer = test::Child::Start("file_watch_writer",
                                          {path, done, std::to_string(kCount)});
  int stale = 0;
  int watched = 0;
  for (int finished = 0; finished < kCount;) {
    const std::string told = test::ReadFile(done);
    finished = told.empty() ? finished : std::atoi(told.c_str());
    watched += atomic_file::IsWatched(path);
    char buf[32];
    GetProfileString("a", "k", "", buf, sizeof buf, path.c_str());
    if (std::atoi(buf) < finished) ++stale;
  }
  EXPECT_EQ(0, writer.Wait(60000));
  EXPECT_EQ(0, stale);
  EXPECT_GT(watched, 0) << "the watch never answered";
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A write by another process that returned before a view began is seen
// inside it; a conditional write inside a view looks afresh, so that a
// change made after the view's first look is never written over.
TEST(FileWatch, AViewSeesWhatCameBeforeItAndWritesLookAfresh) {
  const std::string dir = WatchedFolder("watch-view");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/w.ini";
  auto child_writes = [&](const char* value) {
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
      _exit(WriteProfileString("a", "k", value, path.c_str()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  auto watch = [&](const char* value) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(value, Read(path));
    ASSERT_TRUE(atomic_file::IsWatched(path));
  };
  ASSERT_TRUE(WriteProfileString("a", "k", "1", path.c_str()));
  watch("1");
  child_writes("2");
  BeginFilesView();
  EXPECT_EQ("2", Read(path));
  EndFilesView();

  watch("2");
  BeginFilesView();
  EXPECT_EQ("2", Read(path));  // the view's one look
  child_writes("3");
  const ProfileExpectation was{"a", "k", "2"};
  const ProfileEntry entry{"k", "4"};
  EXPECT_EQ(ConditionalWrite::kChanged,
            WriteProfileStringsIf(&was, 1, "a", &entry, 1, path.c_str()));
  EndFilesView();
  EXPECT_EQ("3", Read(path));
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace zaridere::platform
