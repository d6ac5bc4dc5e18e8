#include "support/child.h"

namespace zaridere::test {

Child Child::Start(const std::string& role,
                   const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--zr-role", role};
  all.insert(all.end(), args.begin(), args.end());
  Child c;
  c.process_.Start(process::SelfPath(), all);
  return c;
}

int Child::Wait(int timeout_ms) {
  return process_.Wait(timeout_ms * TimeoutMultiplier());
}

}  // namespace zaridere::test
