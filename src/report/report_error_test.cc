// SPDX-License-Identifier: MIT
#include "report/report_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/child.h"

namespace zaridere {
namespace {

using test::FreshDirectory;
using test::ReadFile;

// True when text is a sequence of log lines, each a time stamp
// "YYYY-MM-DD hh:mm:ss" followed by the given rest (its line ends included).
bool AreLogLines(const std::string& text,
                 const std::vector<std::string>& rests) {
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  size_t at = 0;
  for (const std::string& rest : rests) {
    if (text.size() < at + shape.size() + rest.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      char c = text[at + i];
      bool ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i];
      if (!ok) return false;
    }
    at += shape.size();
    if (text.compare(at, rest.size(), rest) != 0) return false;
    at += rest.size();
  }
  return at == text.size();
}

struct Value {
  uint32_t result = 0;
  uint32_t type = 0;
  std::string bytes;
};

// Reads and writes the report key directly, beside the code under test.
class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OpenReportKey(kReportKeyPath, kReportSubkey, &key_), 0u);
    log_ = FreshDirectory("log") + (PathSep()) + "report.log";
    SetText("LOG_FILE", log_);
    SetText("LOG_FLAG", "f");
  }
  void TearDown() override {
    // Later tests (and programs) must not find logging left on.
    SetText("LOG_FLAG", "f");
    CloseReportKey(&key_);
  }

  static char PathSep() { return platform::PathSeparator(); }

  Value Get(const char* name) {
    Value v;
    uint8_t data[4096] = {};
    uint32_t size = sizeof data;
    v.result =
        platform::RegistryQueryValue(key_.key, name, &v.type, data, &size);
    if (v.result == 0) v.bytes.assign(reinterpret_cast<char*>(data), size);
    // Texts are compared up to their terminator, which the Windows query
    // adds to a text stored without one.
    if (v.type == platform::kRegSz) v.bytes = v.bytes.c_str();
    return v;
  }
  uint32_t GetDword(const char* name) {
    Value v = Get(name);
    EXPECT_EQ(v.type, platform::kRegDword) << name;
    if (v.bytes.size() != 4) return 0xDEADBEEF;
    const auto* b = reinterpret_cast<const uint8_t*>(v.bytes.data());
    return b[0] | (b[1] << 8) | (b[2] << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
  }
  void SetText(const char* name, const std::string& text) {
    ASSERT_EQ(platform::RegistrySetValue(
                  key_.key, name, platform::kRegSz,
                  reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint32_t>(text.size())),
              0u);
  }
  void SetDword(const char* name, uint32_t value) {
    ASSERT_EQ(WriteDwordValue(&key_, name, value), 0u);
  }
  std::string Log() { return ReadFile(log_); }

  ReportKey key_;
  std::string log_;
};

TEST_F(ReportTest, AReportLeavesIdCodeAndMessage) {
  SetText("LOG_FLAG", "");  // zero bytes count as missing
  ReportError(kAppIdSelf, kReportNullHandle, "SessionCreate SM handle is Null");
  EXPECT_EQ(GetDword("lastcall_app_id"), 100u);
  EXPECT_EQ(GetDword("# of tracenote"), 9910u);
  Value msg = Get("msg of tracenote");
  EXPECT_EQ(msg.type, platform::kRegSz);
  EXPECT_EQ(msg.bytes, "SessionCreate SM handle is Null");
  Value flag = Get("LOG_FLAG");
  EXPECT_EQ(flag.bytes, "f");
  EXPECT_EQ(Log(), "");
  // Names compare without regard to case.
  EXPECT_EQ(Get("LASTCALL_APP_ID").result, 0u);
}

TEST_F(ReportTest, ComponentIdsSelectNamesAndValues) {
  SetDword("# of tracenote", 1);
  ReportError(4, 77, "four");
  EXPECT_EQ(GetDword("lastcall_app_id"), 4u);
  EXPECT_EQ(Get("msg of tracenote").bytes, "four");
  EXPECT_EQ(GetDword("# of tracenote"), 1u) << "id 4 writes no code";
  for (int id : {15, -1, 99}) {
    ReportError(id, 1000 + id, "who");
    EXPECT_EQ(GetDword("lastcall_app_id"), static_cast<uint32_t>(id));
    EXPECT_EQ(GetDword("# of unknownid"), static_cast<uint32_t>(1000 + id));
    EXPECT_EQ(Get("msg of unknownid").bytes, "who");
  }
  EXPECT_STREQ(ComponentName(11), "DeskWebUI");
  EXPECT_STREQ(ComponentName(14), "chiptoken");
  EXPECT_STREQ(ComponentName(100), "tracenote");
}

TEST_F(ReportTest, InformationalReportsOnlyLog) {
  SetDword("lastcall_app_id", 1234);
  SetDword("# of tracenote", 5678);
  SetText("msg of tracenote", "before");
  SetText("LOG_FLAG", "t");
  ReportError(kAppIdSelf, 0, "just so you know");
  EXPECT_EQ(GetDword("lastcall_app_id"), 1234u);
  EXPECT_EQ(GetDword("# of tracenote"), 5678u);
  EXPECT_EQ(Get("msg of tracenote").bytes, "before");
  EXPECT_TRUE(AreLogLines(Log(), {"*tracenote*<000000>*just so you know\r\n"}))
      << Log();
}

TEST_F(ReportTest, LogLinesHoldTheMessageAsItIs) {
  SetText("LOG_FLAG", "t");
  ReportError(kAppIdSelf, kReportSessionMismatch,
              "exist session data is not matched");
  ReportError(kAppIdSelf, -5, nullptr);
  ReportError(kAppIdSelf, 3, "");
  EXPECT_EQ(Get("msg of tracenote").bytes, "") << "empty is zero bytes";
  // Every line ends in CR LF on both targets, and line breaks inside a
  // message never start a line of their own.
  ReportError(kAppIdSelf, 0, "two\nlines");
  ReportError(kAppIdSelf, 0, "a system text\r\n");
  ReportError(kAppIdSelf, 0, "broken\r\n\r\nin\rthree");
  ReportError(kAppIdSelf, 0, "\n");
  EXPECT_TRUE(AreLogLines(
      Log(),
      {"*tracenote*<009915>*exist session data is not matched\r\n",
       "*tracenote*<-00005>*null msg\r\n", "*tracenote*<000003>*\r\n",
       "*tracenote*<000000>*two lines\r\n",
       "*tracenote*<000000>*a system text\r\n",
       "*tracenote*<000000>*broken in three\r\n", "*tracenote*<000000>*\r\n"}))
      << Log();
}

TEST_F(ReportTest, LogFlagSwitchesLoggingOnlyWithALeadingLowerCaseT) {
  struct Case {
    const char* flag;
    bool on;
  };
  const Case cases[] = {
      {"t", true},  {"true", true},  {"tx", true},  {"tttttttttttt", true},
      {"T", false}, {"True", false}, {" t", false}, {"yes", false},
      {"f", false}};
  for (const Case& c : cases) {
    SetText("LOG_FLAG", c.flag);
    std::string before = Log();
    ReportError(kAppIdSelf, 0, c.flag);
    EXPECT_EQ(Log().size() > before.size(), c.on) << "'" << c.flag << "'";
  }
  // A number is not a text: logging stays off and the value stays.
  SetDword("LOG_FLAG", 't');
  std::string before = Log();
  ReportError(kAppIdSelf, 0, "dword");
  EXPECT_EQ(Log(), before);
  EXPECT_EQ(Get("LOG_FLAG").type, platform::kRegDword);
}

TEST_F(ReportTest, MissingLogFileTakesTheDefaultAndStoresIt) {
  SetText("LOG_FILE", "");
  SetText("LOG_FLAG", "t");
  ReportError(kAppIdSelf, 0, "to the default file");
  EXPECT_EQ(Get("LOG_FILE").bytes, platform::DefaultLogFile());
  EXPECT_NE(ReadFile(platform::DefaultLogFile()).find("to the default file"),
            std::string::npos);
}

#if !defined(_WIN32)
TEST_F(ReportTest, LongLogFileIsCutTo512Characters) {
  // Levels of 100 characters, so that the first 512 characters name a file
  // inside them and the rest would be deeper levels.
  std::string dir = FreshDirectory("long");
  std::string path = dir;
  while (path.size() < 400) {
    path += "/" + std::string(99, 'd');
    platform::MakeDirectory(path.c_str());
  }
  std::string full = path + "/" + std::string(600 - path.size() - 1, 'f');
  ASSERT_EQ(full.size(), 600u);
  SetText("LOG_FILE", full);
  SetText("LOG_FLAG", "t");
  ReportError(kAppIdSelf, 0, "cut");
  EXPECT_NE(ReadFile(full.substr(0, 512)).find("*cut"), std::string::npos);
}
#endif

TEST_F(ReportTest, ReadSettingLimitsAndDefaults) {
  char buf[11];
  // The registry lasts: a name of its own keeps the value missing.
  std::string missing = test::UniqueName("zr missing ");
  // A missing value whose default does not fit: empty, nothing stored.
  EXPECT_EQ(ReadSetting(&key_, missing.c_str(), buf, "0123456789ab", 10),
            kSettingTooLong);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(Get(missing.c_str()).result, platform::kErrorFileNotFound);
  // A missing value with a fitting default: stored.
  EXPECT_EQ(ReadSetting(&key_, missing.c_str(), buf, "dflt", 10), 0u);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(Get(missing.c_str()).bytes, "dflt");
  // A stored text longer than the limit is cut.
  SetText("zr long", "abcdefghijklmn");
  EXPECT_EQ(ReadSetting(&key_, "zr long", buf, "d", 10), kSettingTooLong);
  EXPECT_STREQ(buf, "abcdefghij");
  // Not a text: the default, unstored.
  SetDword("zr number", 7);
  EXPECT_EQ(ReadSetting(&key_, "zr number", buf, "d", 10), kSettingNotText);
  EXPECT_STREQ(buf, "d");
}

TEST(ReportKeyPath, MovesUnderAppDataLowOnlyOnTheNtFamily) {
  char out[1024];
  ReportKeyPath(kReportKeyPath, kReportSubkey, out, sizeof out);
#if defined(_WIN32)
  EXPECT_STREQ(out, "Software\\AppDataLow\\Vuvezored\\Error Report");
#else
  EXPECT_STREQ(out, "SoftWare\\Vuvezored\\Error Report");
#endif
  ReportKeyPath("Software\\Other", nullptr, out, sizeof out);
  EXPECT_STREQ(out, "Software\\Other");
  ReportKeyPath("Software\\Other", "", out, sizeof out);
  EXPECT_STREQ(out, "Software\\Other");
}

// Takes the registry mutex and dies holding it.
ZR_CHILD_ROLE(die_holding_registry_lock) {
  platform::SyncHandle lock = LockRegistry();
  return lock != nullptr ? 0 : 1;
}

TEST_F(ReportTest, AnAbandonedRegistryLockDoesNotStopReports) {
  // Our own handle keeps the mutex alive through the owner's death.
  uint32_t error = 0;
  platform::SyncHandle keep =
      platform::CreateMutex("MutexToProtRegistry", &error);
  ASSERT_NE(keep, nullptr);
  test::Child child = test::Child::Start("die_holding_registry_lock");
  ASSERT_EQ(child.Wait(), 0);
  ReportError(kAppIdSelf, 42, "after an owner died");
  EXPECT_EQ(GetDword("# of tracenote"), 42u);
  // The next lock is clean again.
  platform::SyncHandle lock = LockRegistry();
  EXPECT_NE(lock, nullptr);
  UnlockRegistry(lock);
  platform::CloseSync(keep);
}

}  // namespace
}  // namespace zaridere
