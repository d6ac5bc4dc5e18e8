// SPDX-License-Identifier: MIT
// The base folder and the folders below it: made private, and never used as
// they are when they are links, not folders, or others made or could write
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "support/child.h"
#include "support/scoped_env.h"

namespace zaridere::platform {
namespace {

using test::FreshDirectory;
using test::ScopedEnv;

std::string Directory() {
  char buf[4096];
  uint32_t n = WindowsDirectory(buf, sizeof buf);
  return n == 0 ? "" : std::string(buf, n);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

constexpr uid_t kOtherUser = 12345;

TEST(BaseFolderTest, RuntimeDirFolderIsCreatedPrivate) {
  std::string runtime = FreshDirectory("rt");
  ScopedEnv env("XDG_RUNTIME_DIR", runtime + "/");
  std::string base = runtime + "/vuvezored";
  EXPECT_EQ(Directory(), base);
  EXPECT_EQ(ModeOf(base), 0700u);

  char small[8];
  EXPECT_EQ(WindowsDirectory(small, sizeof small), 0u);
  std::vector<char> exact(base.size() + 1);
  EXPECT_EQ(WindowsDirectory(exact.data(), static_cast<uint32_t>(exact.size())),
            base.size());

  // A folder of ours that others could read is made private again.
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  EXPECT_EQ(Directory(), base);
  EXPECT_EQ(ModeOf(base), 0700u);
}

TEST(BaseFolderTest, UnsafeFolderIsRefused) {
  struct Case {
    const char* what;
    void (*make)(const std::string& base, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"symbolic link to a folder of ours",
       [](const std::string& base, const std::string& elsewhere) {
         ASSERT_EQ(symlink(elsewhere.c_str(), base.c_str()), 0);
       }},
      {"dangling symbolic link",
       [](const std::string& base, const std::string& elsewhere) {
         ASSERT_EQ(symlink((elsewhere + "/none").c_str(), base.c_str()), 0);
       }},
      {"regular file",
       [](const std::string& base, const std::string&) {
         ASSERT_TRUE(test::WriteFile(base, "x"));
       }},
      // Last, because it is skipped when the test does not run as root.
      {"folder of another user",
       [](const std::string& base, const std::string&) {
         if (geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
         ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
         ASSERT_EQ(chown(base.c_str(), kOtherUser, kOtherUser), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string runtime = FreshDirectory("rt");
    std::string elsewhere = FreshDirectory("elsewhere");
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    c.make(runtime + "/vuvezored", elsewhere);
    if (IsSkipped()) return;
    EXPECT_EQ(Directory(), "");
    uint32_t error = 0;
    EXPECT_EQ(CreateSemaphore("refused", 1, 1, &error), nullptr);
    EXPECT_EQ(error, kErrorAccessDenied);
  }
}

TEST(BaseFolderTest, UnsafeLocksFolderIsRefused) {
  std::string runtime = FreshDirectory("rt");
  std::string elsewhere = FreshDirectory("elsewhere");
  ScopedEnv env("XDG_RUNTIME_DIR", runtime);
  std::string base = Directory();
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(symlink(elsewhere.c_str(), (base + "/locks").c_str()), 0);
  uint32_t error = 0;
  EXPECT_EQ(CreateMutex("refused", &error), nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_EQ(ModeOf(elsewhere), 0700u);
  ASSERT_EQ(rmdir(elsewhere.c_str()), 0) << "nothing was put through the link";
}

TEST(BaseFolderTest, UnusableRuntimeDirFallsBackToAFolderOfTheUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  std::string cache = FreshDirectory("cache");
  ScopedEnv cache_env("XDG_CACHE_HOME", cache);
  const std::string fallback = cache + "/vuvezored-runtime";
  std::string world = FreshDirectory("rt");
  std::string file = world + "/file";
  ASSERT_TRUE(test::WriteFile(file, ""));
  std::string link = world + "/link";
  std::string target = FreshDirectory("target");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string foreign = FreshDirectory("foreign");
  ASSERT_EQ(chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  std::string shared = FreshDirectory("shared");
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::optional<std::string> values[] = {
      std::nullopt,       "",   "relative/run", file,
      world + "/missing", link, foreign,        shared};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(Directory(), fallback);
  }
  EXPECT_EQ(ModeOf(fallback), 0700u);
  EXPECT_FALSE(PathExists((target + "/vuvezored").c_str()));
  EXPECT_FALSE(PathExists((foreign + "/vuvezored").c_str()));
  EXPECT_FALSE(PathExists((shared + "/vuvezored").c_str()));
  // Another user cannot take the fallback away by making it first: it is
  // refused, never used, and no name in a shared folder is involved.
  std::string taken_cache = FreshDirectory("taken");
  ScopedEnv taken_env("XDG_CACHE_HOME", taken_cache);
  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  ASSERT_EQ(mkdir((taken_cache + "/vuvezored-runtime").c_str(), 0777), 0);
  ASSERT_EQ(chown((taken_cache + "/vuvezored-runtime").c_str(), kOtherUser,
                  kOtherUser),
            0);
  EXPECT_EQ(Directory(), "");
}

TEST(BaseFolderTest, FoldersOthersMadeOrCouldWriteAreNeverUsedAsTheyAre) {
  if (geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  std::string runtime = FreshDirectory("rt");
  ScopedEnv env("XDG_RUNTIME_DIR", runtime);
  std::string base = Directory();
  ASSERT_FALSE(base.empty());
  // A Temp folder another user made is refused, and so is the base.
  std::string temp = base + "/Temp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  ASSERT_EQ(chown(temp.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(Directory(), "");
  ASSERT_EQ(rmdir(temp.c_str()), 0);
  // A folder of ours that others could write loses what they put there.
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  ASSERT_TRUE(test::WriteFile(temp + "/mine.svc", "m"));
  ASSERT_TRUE(test::WriteFile(temp + "/planted.svr", "p"));
  ASSERT_EQ(chown((temp + "/planted.svr").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod(temp.c_str(), 0777), 0);
  EXPECT_EQ(Directory(), base);
  EXPECT_EQ(ModeOf(temp), 0700u);
  EXPECT_TRUE(PathExists((temp + "/mine.svc").c_str()));
  EXPECT_FALSE(PathExists((temp + "/planted.svr").c_str()));
}

}  // namespace
}  // namespace zaridere::platform
