// SPDX-License-Identifier: MIT
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/system_user.h"

namespace zaridere::test {

uid_t SystemUser::Make() {
  if (getpwnam(name_.c_str()) == nullptr && !made_) {
    std::string command =
        "useradd --system --no-create-home " + name_ + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      // Set only after useradd succeeds, so the destructor leaves a user that was there before
      // alone.
      made_ = true;
      if (const char* record = std::getenv("ZARIDERE_CREATED_USERS")) {
        if (FILE* f = std::fopen(record, "ae")) {
          std::fprintf(f, "%s\n", name_.c_str());
          std::fclose(f);
        }
      }
    }
  }
  // Looked up again since the user may just have been made; 0 is also root's id, so a caller must
  // take it as failure.
  struct passwd* pw = getpwnam(name_.c_str());
  return pw != nullptr ? pw->pw_uid : 0;
}

SystemUser::~SystemUser() {
  if (!made_) return;
  // userdel also removes the user's own group that useradd made.
  std::string command = "userdel " + name_ + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "could not remove the user %s\n", name_.c_str());
    // The record stays untouched here, so the cleanup step still finds the user.
    return;
  }
  // Gone: the record keeps only the users still to be removed.
  const char* record = std::getenv("ZARIDERE_CREATED_USERS");
  if (record == nullptr) return;
  std::string kept;
  if (FILE* f = std::fopen(record, "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // fgets keeps the newline, so the whole line has to match: removing ab leaves abc in the
      // record.
      if (name_ + "\n" != line) kept += line;
    }
    std::fclose(f);
  }
  if (FILE* f = std::fopen(record, "we")) {
    std::fputs(kept.c_str(), f);
    std::fclose(f);
  }
}

}  // namespace zaridere::test
