// SPDX-License-Identifier: MIT
// System information, error texts, messages and files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/os_generation.h"
#include "common/platform.h"
#include "platform/posix/error.h"
#include "support/child.h"
#include "support/scoped_env.h"

namespace zaridere::platform {
namespace {

using test::Child;
using test::FreshDirectory;
using test::ScopedEnv;

// lstat reports on a link itself, not on what it leads to. The mask keeps the set-id and sticky
// bits, so comparing with 0700 fails if one of them is set; 0 means the entry could not be
// examined.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SystemTest, VersionFoldersAndForkedChildren) {
  // The id starts at 7 so that the 0 expected below must have been written by the call.
  uint32_t id = 7, major = 0;
  ASSERT_TRUE(QueryOsVersion(true, &id, &major));
  EXPECT_EQ(id, 0u);
  // The major version is the leading number of the kernel release: "6.8.0-generic" gives 6,
  // because parsing stops at the first character that is not a digit.
  EXPECT_GT(major, 0u);
  char buf[16] = "junk";
  EXPECT_FALSE(AppDataFolder(buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(IsForkedChild());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The fork handler has stored the child's own process id by now, which differs from the one
  // recorded at load. _exit keeps the child from running the parent's exit handlers and from
  // flushing its copied output buffers a second time.
  if (pid == 0) _exit(IsForkedChild() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ErrorTest, SystemErrorText) {
  struct Case {
    uint32_t code;
    std::string text;
  };
  // A code that maps to an errno gets the C library's text. A code without one maps to 0, as
  // success does, and is told apart by the code itself: 123456 becomes "error 123456". The
  // expected texts are copied into strings because strerror may reuse its buffer.
  const Case cases[] = {
      {kErrorSuccess, std::strerror(0)},
      {kErrorFileNotFound, std::strerror(ENOENT)},
      {kErrorAlreadyExists, std::strerror(EEXIST)},
      {ErrorFromErrno(EHOSTDOWN), std::strerror(EHOSTDOWN)},
      {123456, "error 123456"},
      {kErrorTooManyPosts, "error 298"},
  };
  for (const Case& c : cases) {
    char* text = SystemErrorText(c.code);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, c.text);
    // The text comes from the library's Alloc, so it goes back through Free and not through
    // delete.
    Free(text);
  }
}

// What ShowMessage writes to standard error, with LC_ALL set to `locale`.
std::string ShownLine(const char* locale, const char* text,
                      const char* caption) {
  ScopedEnv env("LC_ALL", std::string(locale));
  std::string path = FreshDirectory("msg") + "/stderr";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int saved = dup(STDERR_FILENO);
  fflush(stderr);
  dup2(fd, STDERR_FILENO);
  ShowMessage(text, caption, 0, nullptr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  return test::ReadFile(path);
}

TEST(SystemTest, ShowMessageWritesOneConvertedLine) {
  // "Hangul" in code page 949, then in UTF-8.
  const char* korean = "\xC7\xD1\xB1\xDB";
  const char* korean_utf8 = "\xED\x95\x9C\xEA\xB8\x80";
  // Copied at once, since a later setlocale call may overwrite the string it returned.
  std::string program_locale = setlocale(LC_CTYPE, nullptr);
  EXPECT_EQ(ShownLine("C.UTF-8", korean, "Zaridere"),
            std::string("Zaridere: ") + korean_utf8 + "\n");
  // The C locale's ASCII cannot hold it: the bytes go out unchanged.
  EXPECT_EQ(ShownLine("C", korean, "Zaridere"),
            std::string("Zaridere: ") + korean + "\n");
  // The line feed and the carriage return each become a space, and one line feed is added at the
  // end. A null caption leaves out the ": " prefix too.
  EXPECT_EQ(ShownLine("C.UTF-8", "two\nlines\r", nullptr), "two lines \n");
  EXPECT_EQ(setlocale(LC_CTYPE, nullptr), program_locale)
      << "the program's locale is left alone";
}

TEST(SystemTest, DefaultLogFileFollowsStateHome) {
  std::string state = FreshDirectory("state");
  {
    ScopedEnv env("XDG_STATE_HOME", state);
    EXPECT_STREQ(DefaultLogFile(), (state + "/vuvezored/raver.log").c_str());
    EXPECT_EQ(ModeOf(state + "/vuvezored"), 0700u);
  }
  std::string home = FreshDirectory("home");
  // An unset and a relative XDG_STATE_HOME are treated alike: both lead to the default below HOME.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    ScopedEnv env("XDG_STATE_HOME", value);
    ScopedEnv home_env("HOME", home);
    EXPECT_STREQ(DefaultLogFile(),
                 (home + "/.local/state/vuvezored/raver.log").c_str());
  }
  // Home started out fresh, so the folders in between were made by the call. Only the folder is
  // checked, because asking for the log's name does not create the log.
  EXPECT_TRUE(PathExists((home + "/.local/state/vuvezored").c_str()));
}

// Naming the default log file gives the path the log would use, and makes
// nothing.
TEST(SystemTest, DefaultLogFilePathNamesWithoutMaking) {
  std::string state = FreshDirectory("statepath");
  ScopedEnv env("XDG_STATE_HOME", state);
  EXPECT_STREQ(DefaultLogFilePath(), (state + "/vuvezored/raver.log").c_str());
  EXPECT_FALSE(PathExists((state + "/vuvezored").c_str()));
  EXPECT_STREQ(DefaultLogFile(), DefaultLogFilePath());
  // A folder in its place that is not a folder of ours is refused by both.
  std::string other = FreshDirectory("statefile");
  ASSERT_TRUE(test::WriteFile(other + "/vuvezored", "not a folder"));
  ScopedEnv file_env("XDG_STATE_HOME", other);
  EXPECT_STRNE(DefaultLogFilePath(), (other + "/vuvezored/raver.log").c_str());
  EXPECT_STREQ(DefaultLogFilePath(), DefaultLogFile());
}

TEST(FileTest, CreateExistRemoveAndDirectories) {
  std::string dir = FreshDirectory("files");
  std::string file = dir + "/f";
  // A known mask makes the mode checks independent of the caller's. 022 takes nothing away from
  // 0600 or 0700. The mask belongs to the whole process, so it is put back at the end.
  mode_t old_mask = umask(022);
  EXPECT_TRUE(CreateFileExclusive(file.c_str()));
  EXPECT_FALSE(CreateFileExclusive(file.c_str()));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_TRUE(PathExists(file.c_str()));
  EXPECT_TRUE(RemoveFile(file.c_str()));
  EXPECT_FALSE(RemoveFile(file.c_str()));
  EXPECT_FALSE(PathExists(file.c_str()));

  // A dangling link exists as an entry, and is not followed to create.
  std::string link = dir + "/link";
  ASSERT_EQ(symlink((dir + "/target").c_str(), link.c_str()), 0);
  EXPECT_TRUE(PathExists(link.c_str()));
  EXPECT_FALSE(CreateFileExclusive(link.c_str()));
  EXPECT_FALSE(PathExists((dir + "/target").c_str()));

  std::string sub = dir + "/sub";
  EXPECT_TRUE(MakeDirectory(sub.c_str()));
  EXPECT_FALSE(MakeDirectory(sub.c_str()));
  EXPECT_EQ(ModeOf(sub), 0700u);
  // Only the last folder of a path is made; a missing parent is a failure.
  EXPECT_FALSE(MakeDirectory((dir + "/missing/sub").c_str()));
  umask(old_mask);
}

TEST(FileTest, ListFilesLeavesLinksOut) {
  std::string dir = FreshDirectory("list");
  ASSERT_TRUE(CreateFileExclusive((dir + "/1.svc").c_str()));
  // The link's name ends in the suffix as well, so it is the file type check that has to drop it.
  ASSERT_EQ(symlink((dir + "/1.svc").c_str(), (dir + "/l.svc").c_str()), 0);
  char* list = ListFiles(dir.c_str(), ".svc");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "1.svc");
  // Each name ends with a zero byte and the list with one more, so a single name is followed by
  // two.
  EXPECT_EQ(list[std::strlen(list) + 1], '\0');
  Free(list);
}

// args: path, tag, count. Appends `count` lines of its own.
ZR_CHILD_ROLE(append_lines) {
  int count = std::stoi(args[2]);
  for (int i = 0; i < count; ++i) {
    // The line is built whole and handed over in one AppendText call, which opens the file for
    // appending and closes it again. Any line is over 200 bytes: "w0 0 " with its filler and line
    // feed makes 206.
    std::string line =
        args[1] + " " + std::to_string(i) + " " + std::string(200, 'x') + "\n";
    if (!AppendText(args[0].c_str(), line.c_str())) return 1;
  }
  return 0;
}

TEST(FileTest, ConcurrentAppendersNeverSplitALine) {
  std::string path = FreshDirectory("append") + "/log";
  ASSERT_TRUE(AppendText(path.c_str(), "first\r\nsecond\n"));
  EXPECT_EQ(test::ReadFile(path), "first\r\nsecond\n") << "bytes as given";
  EXPECT_EQ(ModeOf(path), 0600u);
  // The writers must start without these lines, which would not parse as theirs below.
  ASSERT_TRUE(RemoveFile(path.c_str()));
  // The parent folder does not exist, and opening for append creates the file alone, not the
  // folders above it.
  EXPECT_FALSE(AppendText((path + "-missing/x").c_str(), "x"));

  const int kLines = 500;
  // All four are started before the first is waited for, so that their writes can overlap.
  std::vector<Child> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(
        Child::Start("append_lines",
                     {path, "w" + std::to_string(i), std::to_string(kLines)}));
  }
  for (Child& c : children) EXPECT_EQ(c.Wait(), 0);
  std::istringstream in(test::ReadFile(path));
  std::string line;
  // For each writer, the index its next line must carry. A lost, repeated or reordered line shows
  // up as a mismatch.
  std::vector<int> next(4, 0);
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    int writer = -1, index = -1;
    char tail[256] = "";
    // "w2 17 xxx" gives writer 2, index 17 and the filler. The width of 255 leaves room for the
    // terminator in tail, and two lines run together would spoil the filler compared below.
    ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d %255s", &writer, &index, tail),
              3)
        << line;
    // Checked before the number is used to index next.
    ASSERT_TRUE(writer >= 0 && writer < 4);
    EXPECT_EQ(index, next[writer]++) << "each writer's lines in order, whole";
    EXPECT_EQ(std::string(tail), std::string(200, 'x'));
  }
  // Lines missing at the end of a writer's run leave no gap in its order; only the total, 4 times
  // 500 or 2000, reveals them.
  EXPECT_EQ(lines, 4 * kLines);
}

}  // namespace
}  // namespace zaridere::platform
