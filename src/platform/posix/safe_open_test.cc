// SPDX-License-Identifier: MIT
#include "platform/posix/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "platform/posix/atomic_file.h"
#include "support/child.h"

namespace zaridere::platform {
namespace {

using test::FreshDirectory;
using test::MonotonicMs;
using test::ReadFile;
using test::WriteFile;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Binds a listening socket at `path` (by its name in its folder, so that a
// long path fits); answers the socket, or -1.
int SocketAt(const std::string& path) {
  size_t slash = path.rfind('/');
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                path.c_str() + slash + 1);
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = s >= 0 && here >= 0 && chdir(path.substr(0, slash).c_str()) == 0 &&
            bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(s, 1) == 0;
  if (here >= 0) {
    ok = fchdir(here) == 0 && ok;
    close(here);
  }
  if (!ok && s >= 0) close(s);
  return ok ? s : -1;
}

// Both ways of resolving below the base: openat2, and one level at a time.
class SafeOpenTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { safe_open::SetOpenat2ForTesting(GetParam()); }
  void TearDown() override {
    safe_open::SetOpenat2ForTesting(true);
    safe_open::ForgetBaseForTesting();
  }
  // A base folder of ours with a Temp folder, taken as the base.
  std::string MakeBase() {
    std::string base = FreshDirectory("base");
    chmod(base.c_str(), 0700);
    EXPECT_EQ(mkdir((base + "/Temp").c_str(), 0700), 0);
    EXPECT_EQ(safe_open::AdoptBase(base), kErrorSuccess);
    return base;
  }
};

TEST_P(SafeOpenTest, NothingButARegularFileIsOpenedAndNothingWaits) {
  std::string base = MakeBase();
  std::string outside = FreshDirectory("outside");
  for (const std::string& dir : {base + "/Temp", outside}) {
    SCOPED_TRACE(dir);
    std::string fifo = dir + "/fifo";
    std::string sock = dir + "/sock";
    std::string link = dir + "/link";
    std::string file = dir + "/file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int s = SocketAt(sock);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(WriteFile(file, "bytes"));
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    int64_t t0 = MonotonicMs();
    for (const std::string& path : {fifo, sock, link, dir}) {
      SCOPED_TRACE(path);
      for (int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_CREAT}) {
        errno = 0;
        int fd = safe_open::Open(path.c_str(), flags, 0600);
        EXPECT_LT(fd, 0) << flags;
        if (fd >= 0) close(fd);
        EXPECT_NE(errno, 0);
      }
      EXPECT_FALSE(AppendText(path.c_str(), "line\n"));
      atomic_file::FileImagePtr image;
      EXPECT_NE(atomic_file::ReadImage(path, &image), kErrorSuccess);
      EXPECT_EQ(image, nullptr);
    }
    // Every refusal above came at once: none waited for the other end.
    EXPECT_LT(MonotonicMs() - t0, 1000);
    int fd = safe_open::Open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(ReadFile(file), "bytes");
    close(s);
  }
}

TEST_P(SafeOpenTest, ASwappedParentOfTheBaseLeadsNowhereElse) {
  std::string base = MakeBase();
  std::string theirs = FreshDirectory("theirs");
  ASSERT_EQ(mkdir((theirs + "/Temp").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(base + "/Temp/a", "ours"));
  // The base is moved away and a link to another folder takes its name.
  std::string moved = base + "-moved";
  ASSERT_EQ(rename(base.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(theirs.c_str(), base.c_str()), 0);

  int fd =
      safe_open::Open((base + "/Temp/b").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(Exists(moved + "/Temp/b"));
  EXPECT_FALSE(Exists(theirs + "/Temp/b"));
  EXPECT_TRUE(MakeDirectory((base + "/locks").c_str()));
  EXPECT_TRUE(Exists(moved + "/locks"));
  EXPECT_TRUE(PathExists((base + "/Temp/a").c_str()));
  EXPECT_TRUE(RemoveFile((base + "/Temp/a").c_str()));
  EXPECT_FALSE(Exists(moved + "/Temp/a"));
  EXPECT_TRUE(WriteProfileString("s", "k", "v", (base + "/Temp/p").c_str()));
  EXPECT_TRUE(Exists(moved + "/Temp/p"));
  char* names = ListFiles((base + "/Temp").c_str(), "b");
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names, "b");
  Free(names);
  // Nothing reached the other folder.
  char* theirs_names = ListFiles((theirs + "/Temp").c_str(), "");
  ASSERT_NE(theirs_names, nullptr);
  EXPECT_EQ(theirs_names[0], '\0');
  Free(theirs_names);
  EXPECT_FALSE(Exists(theirs + "/Temp/.zaridere.lock"));

  // A link below the base is refused at every level, not followed.
  ASSERT_EQ(symlink(theirs.c_str(), (moved + "/Link").c_str()), 0);
  fd = safe_open::Open((base + "/Link/Temp/c").c_str(), O_WRONLY | O_CREAT,
                       0600);
  EXPECT_LT(fd, 0);
  EXPECT_FALSE(Exists(theirs + "/Temp/c"));
  fd = safe_open::Open((base + "/Temp/../../x").c_str(), O_WRONLY | O_CREAT,
                       0600);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EXDEV);
}

TEST_P(SafeOpenTest, ABaseRemovedAndMadeAgainIsTakenAgain) {
  std::string base = MakeBase();
  ASSERT_EQ(std::system(("rm -rf '" + base + "'").c_str()), 0);
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((base + "/Temp").c_str(), 0700), 0);
  int fd =
      safe_open::Open((base + "/Temp/f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(Exists(base + "/Temp/f"));
}

TEST_P(SafeOpenTest, ABaseThatFailedItsCheckRefusesWhatLiesBelowIt) {
  std::string base = FreshDirectory("refused");
  chmod(base.c_str(), 0777);
  EXPECT_EQ(safe_open::AdoptBase(base), kErrorAccessDenied);
  safe_open::RefuseBase(base);
  EXPECT_LT(safe_open::Open((base + "/f").c_str(), O_WRONLY | O_CREAT, 0600),
            0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(Exists(base + "/f"));
  // Once it is fixed and taken, it is used again.
  chmod(base.c_str(), 0700);
  EXPECT_EQ(safe_open::AdoptBase(base), kErrorSuccess);
  int fd = safe_open::Open((base + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // A base that was checked stays when its name fails later.
  chmod(base.c_str(), 0777);
  safe_open::RefuseBase(base);
  fd = safe_open::Open((base + "/g").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  chmod(base.c_str(), 0700);
}

// Every thread keeps the base it saw last: a replacement made on another
// thread is what its next open uses, and a replaced base stays usable for
// the opens under way on it.
TEST_P(SafeOpenTest, ABaseReplacedOnAnotherThreadIsUsedAtTheNextOpen) {
  std::string base = FreshDirectory("replaced");
  ASSERT_EQ(mkdir((base + "/Temp").c_str(), 0700), 0);
  const std::string file = base + "/Temp/f";
  auto open_on_worker = [&] {
    int err = 0;
    std::thread([&] {
      int fd = safe_open::Open(file.c_str(), O_WRONLY | O_CREAT, 0600);
      err = fd >= 0 ? 0 : errno;
      if (fd >= 0) close(fd);
    }).join();
    return err;
  };
  chmod(base.c_str(), 0777);
  safe_open::RefuseBase(base);
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::atomic<int> failed{0};
  // One thread that saw the refused base, then the base taken elsewhere.
  std::thread watcher;
  {
    std::mutex mu;
    std::condition_variable cv;
    int step = 0;
    watcher = std::thread([&] {
      int fd = safe_open::Open(file.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd >= 0 || errno != EACCES) refused.fetch_add(100);
      if (fd >= 0) close(fd);
      std::unique_lock<std::mutex> lock(mu);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
      fd = safe_open::Open(file.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) refused.fetch_add(1);
      if (fd >= 0) close(fd);
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    chmod(base.c_str(), 0700);
    EXPECT_EQ(safe_open::AdoptBase(base), kErrorSuccess);
    step = 2;
    cv.notify_all();
    lock.unlock();
    // Joined here: the thread waits on what this scope owns.
    watcher.join();
  }
  EXPECT_EQ(refused.load(), 0) << "100: the first open was not refused, "
                                  "1: the taken base was not seen";
  EXPECT_EQ(open_on_worker(), 0);

  // Bases replaced over and over under threads that keep opening.
  std::string other = FreshDirectory("replaced-other");
  std::vector<std::thread> openers;
  for (int t = 0; t < 4; ++t) {
    openers.emplace_back([&] {
      while (!done.load()) {
        int fd = safe_open::Open(file.c_str(), O_RDONLY);
        if (fd < 0) failed.fetch_add(1);
        if (fd >= 0) close(fd);
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    safe_open::RefuseBase(other);
    ASSERT_EQ(safe_open::AdoptBase(base), kErrorSuccess);
  }
  done = true;
  for (std::thread& t : openers) t.join();
  EXPECT_EQ(failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Resolution, SafeOpenTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "Openat2" : "ByLevels";
                         });

// Files no writer of ours makes: over their bound, or large with holes.
TEST(DamagedFileTest, OversizedAndHoledFilesAreNotReadAndNeverWritten) {
  std::string dir = FreshDirectory("damaged");
  const size_t bound = atomic_file::kLargestFile;
  struct Case {
    const char* name;
    off_t size;
    bool dense;  // written, or a hole throughout
    bool damaged;
  };
  const Case cases[] = {
      {"dense, at the bound", static_cast<off_t>(bound), true, false},
      {"dense, a byte over", static_cast<off_t>(bound) + 1, true, true},
      {"sparse, 4 GiB", off_t{4} << 30, false, true},
      {"sparse, 2 MiB", off_t{2} << 20, false, true},
      {"sparse, 64 KiB (read: cheaper than asking)", off_t{64} << 10, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/f";
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (c.dense) {
      std::string block(1 << 20, 'x');
      for (off_t at = 0; at < c.size; at += static_cast<off_t>(block.size())) {
        size_t n = static_cast<size_t>(
            std::min<off_t>(c.size - at, static_cast<off_t>(block.size())));
        ASSERT_EQ(write(fd, block.data(), n), static_cast<ssize_t>(n));
      }
    } else {
      ASSERT_EQ(ftruncate(fd, c.size), 0);
    }
    close(fd);
    int64_t t0 = MonotonicMs();
    atomic_file::FileImagePtr image;
    uint32_t r = atomic_file::ReadImage(path, &image);
    EXPECT_LT(MonotonicMs() - t0, 1000);
    // The profile service tells the caller why it could not read it.
    const ProfileKey key{"s", "k"};
    char* value = nullptr;
    uint32_t error = kErrorSuccess;
    const bool read =
        GetProfileValues(&key, 1, &value, nullptr, path.c_str(), &error);
    Free(value);
    EXPECT_EQ(read, !c.damaged);
    if (c.damaged) {
      EXPECT_EQ(error, kErrorFileTooLarge);
      EXPECT_EQ(r, 223u);
      EXPECT_EQ(image, nullptr);
      // A write reads the file first: it fails and leaves it as it was.
      EXPECT_EQ(atomic_file::Update(
                    path,
                    [](const atomic_file::FileImage*, std::string* out) {
                      *out = "new";
                      return atomic_file::Decision::kReplace;
                    }),
                223u);
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size);
    } else {
      EXPECT_EQ(r, kErrorSuccess);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->bytes().size(), static_cast<size_t>(c.size));
    }
  }
  // A replacement over the bound is never written.
  std::string path = dir + "/g";
  ASSERT_TRUE(WriteFile(path, "old"));
  EXPECT_EQ(atomic_file::Update(
                path,
                [](const atomic_file::FileImage*, std::string* out) {
                  out->assign(16, 'y');
                  return atomic_file::Decision::kReplace;
                },
                8),
            223u);
  EXPECT_EQ(ReadFile(path), "old");
}

}  // namespace
}  // namespace zaridere::platform
