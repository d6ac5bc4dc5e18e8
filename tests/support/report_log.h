// SPDX-License-Identifier: MIT
// Logging switched on into a fresh file for one test, through the report
// key itself. For tests linked against the static library.
#ifndef ZARIDERE_TESTS_SUPPORT_REPORT_LOG_H_
#define ZARIDERE_TESTS_SUPPORT_REPORT_LOG_H_

#include <cstdint>
#include <string>

#include "common/platform.h"
#include "report/report_error.h"
#include "support/child.h"

namespace zaridere::test {

// Turns logging on into a fresh file for one test.
class Logging {
 public:
  Logging() {
    OpenReportKey(kReportKeyPath, kReportSubkey, &key_);
    path_ = FreshDirectory("log") + platform::PathSeparator() + "log";
    Set("LOG_FILE", path_);
    Set("LOG_FLAG", "t");
  }
  ~Logging() {
    Set("LOG_FLAG", "f");
    CloseReportKey(&key_);
  }
  std::string Text() const { return ReadFile(path_); }
  int Count(const std::string& needle) const {
    std::string t = Text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos;
         at = t.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  void Set(const char* name, const std::string& text) {
    platform::RegistrySetValue(key_.key, name, platform::kRegSz,
                               reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()));
  }
  ReportKey key_;
  std::string path_;
};

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_REPORT_LOG_H_
