// SPDX-License-Identifier: MIT
#include "platform/posix/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/failure_note.h"

namespace zaridere::platform {
namespace {

// Several errno values share one code; a failure noted from its code names
// the errno the code was made from on this thread, or else the first one
// the code stands for.
TEST(PosixError, ANoteFromACodeNamesTheErrnoItWasMadeFrom) {
  struct Case {
    int made_from;  // the last errno mapped (0: one of another code)
    uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {EMFILE, 4, "(EMFILE)"}, {ENFILE, 4, "(ENFILE)"}, {ELOOP, 5, "(ELOOP)"},
      {EPERM, 5, "(EPERM)"},   {EACCES, 4, "(EMFILE)"}, {0, 223, "(EFBIG)"},
      {0, 258, "(EIO)"},  // a wait result, which stands for no errno
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorFromErrno(c.made_from != 0 ? c.made_from : EINVAL);
    failure::Begin("test");
    NoteError("/p", c.code);
    char buf[256];
    failure::Describe(buf, sizeof buf);
    const std::string line = buf;
    EXPECT_EQ(line.rfind("/p: ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - std::string(c.name).size()), c.name)
        << line;
  }
}

}  // namespace
}  // namespace zaridere::platform
