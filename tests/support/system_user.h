// SPDX-License-Identifier: MIT
#ifndef ZARIDERE_TESTS_SUPPORT_SYSTEM_USER_H_
#define ZARIDERE_TESTS_SUPPORT_SYSTEM_USER_H_

#include <sys/types.h>

#include <string>

namespace zaridere::test {

// A second local user for a test that runs as root (POSIX only). Make()
// creates the system user when it is missing; the object removes it again
// when it goes, only if Make() created it, so a test that fails (an
// assertion returns from it) leaves no user behind either. Each user made is
// also written to the file that ZARIDERE_CREATED_USERS names, for a cleanup
// step to remove should the process be killed first.
class SystemUser {
 public:
  explicit SystemUser(std::string name) : name_(std::move(name)) {}
  ~SystemUser();
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  // The user's id, making the user when there is none; 0 when it could
  // not be had.
  uid_t Make();

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_SYSTEM_USER_H_
