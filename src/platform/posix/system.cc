// Placeholder: system information, folders, files and clock.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/platform.h"

namespace zaridere::platform {

bool QueryOsVersion(bool, uint32_t* platform_id, uint32_t* major) {
  utsname u{};
  if (uname(&u) != 0) return false;
  *platform_id = 0;
  *major = static_cast<uint32_t>(std::atoi(u.release));
  return true;
}

uint32_t WindowsDirectory(char* buf, uint32_t size) {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  int n = std::snprintf(buf, size, "%s/vuvezored", base ? base : "/tmp");
  if (n < 0 || static_cast<uint32_t>(n) >= size) return 0;
  mkdir(buf, 0700);
  return static_cast<uint32_t>(n);
}

bool AppDataFolder(char* buf, uint32_t size) {
  if (size > 0) buf[0] = '\0';
  return false;
}

char PathSeparator() { return '/'; }

void ShowMessage(const char* text, const char* caption, uint32_t) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
}

char* SystemErrorText(uint32_t) { return nullptr; }

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

bool IsForkedChild() { return false; }

const char* DefaultLogFile() { return "/tmp/raver.log"; }

bool RemoveFile(const char* path) { return unlink(path) == 0; }

bool PathExists(const char* path) {
  struct stat st{};
  return lstat(path, &st) == 0;
}

bool MakeDirectory(const char* path) { return mkdir(path, 0700) == 0; }

bool CreateFileExclusive(const char*) { return false; }

bool AppendText(const char* path, const char* text) {
  FILE* f = std::fopen(path, "ae");
  if (f == nullptr) return false;
  std::fputs(text, f);
  std::fclose(f);
  return true;
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

bool LocalCalendar(int64_t t, CalendarTime* out) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return false;
  *out = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  return true;
}

}  // namespace zaridere::platform
