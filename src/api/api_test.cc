// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/library.h"
#include "api/session_list.h"
#include "common/platform.h"
#include "report/report_error.h"
#include "store/session_data.h"
#include "support/child.h"
#include "support/report_log.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zaridere {
namespace {

using test::FreshDirectory;
using test::ReadFile;

TEST(Api, ANullRecordIsReportedExactlyOnce) {
  test::Logging log;
  ov_sm_tcp_create(nullptr, "h", "s");
  EXPECT_EQ(log.Count("*<009910>*SessionCreate SM handle is Null"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("*tracenote*"), 1) << log.Text();
  // The other calls do nothing at all with a null record.
  ov_sm_tcp_delete(nullptr);
  ov_sm_tcp_putdata(nullptr, nullptr);
  ov_sm_tcp_getdata(nullptr, nullptr);
  EXPECT_EQ(log.Count("*tracenote*"), 1) << log.Text();
}

TEST(Api, TheListHoldsOneNodePerBindingAndUnloadEmptiesIt) {
  LibraryAttach();
  size_t before = ListSize();
  std::string host = test::UniqueName("list");
  SmHandle a{};
  SmHandle b{};
  ov_sm_tcp_create(&a, host.c_str(), "s");
  ov_sm_tcp_create(&b, host.c_str(), "s");
  EXPECT_EQ(ListSize(), before + 2);
  ov_sm_tcp_create(&a, host.c_str(), "S");  // a match: no new node
  EXPECT_EQ(ListSize(), before + 2);
  ov_sm_tcp_delete(&a);
  EXPECT_EQ(ListSize(), before + 1);
  LibraryDetach();
  EXPECT_EQ(ListSize(), 0u);
  // b's record is untouched by the unload, but names nothing any more.
  EXPECT_NE(b.session, 0u);
  DataBuffer out{};
  ov_sm_tcp_getdata(&b, &out);
  EXPECT_EQ(b.status, SM_BAD_ARGUMENT);
}

// Bindings removed from the front, the middle and the back leave the others
// to the unload in the order they were bound, new ones after them.
TEST(Api, UnloadGivesBackTheRemainingBindingsInBindingOrder) {
  LibraryAttach();
  ListDrain([](SessionData&) {});
  std::vector<SessionData*> made;
  std::vector<uint32_t> tokens;
  auto append = [&] {
    auto session = std::make_unique<SessionData>();
    made.push_back(session.get());
    tokens.push_back(ListAppend(session));
    EXPECT_EQ(session, nullptr);
  };
  for (int i = 0; i < 5; ++i) append();
  for (int i : {0, 2, 4}) EXPECT_NE(ListRemove(tokens[i]).Release(), nullptr);
  append();
  EXPECT_EQ(ListRemove(tokens[0]).Release(), nullptr);
  static std::vector<SessionData*> seen;
  seen.clear();
  ListDrain([](SessionData& s) { seen.push_back(&s); });
  EXPECT_EQ(seen, (std::vector<SessionData*>{made[1], made[3], made[5]}));
  EXPECT_EQ(ListSize(), 0u);
  for (uint32_t token : tokens) EXPECT_EQ(ListFind(token).get(), nullptr);
}

#if !defined(_WIN32)
// Runs with a base folder that is refused (a symbolic link), so the session
// directory cannot be made: the user is told on standard error, and the
// binding is still made.
ZR_CHILD_ROLE(refused_base) {
  std::string run = args.at(0);
  if (symlink("/tmp", (run + "/vuvezored").c_str()) != 0) return 20;
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  if (std::freopen(args.at(1).c_str(), "w", stderr) == nullptr) return 21;
  SmHandle h{};
  ov_sm_tcp_create(&h, "refused", "svc");
  if (h.status != SM_OK || h.session == 0) return 22;
  std::strcpy(h.item_name, "x");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
  ov_sm_tcp_putdata(&h, &in);
  int put = static_cast<int>(h.status);
  ov_sm_tcp_delete(&h);
  std::fflush(stderr);
  return put == SM_OK ? 23 : 0;
}

TEST(Api, ADirectoryThatCannotBeMadeIsToldOnStandardError) {
  std::string run = FreshDirectory("refused");
  std::string err = run + "/stderr";
  test::Child child = test::Child::Start("refused_base", {run, err});
  ASSERT_EQ(child.Wait(), 0);
  std::string text = ReadFile(err);
  // The Korean text, converted from code page 949 for a UTF-8 locale.
  EXPECT_NE(text.find("\xEB\xB3\xB4\xEC\x95\x88\xEC\x84\xB8\xEC\x85\x98"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("!!"), std::string::npos) << text;
  // Nothing followed the link.
  EXPECT_FALSE(platform::PathExists("/tmp/Temp/refused.svr"));
}

// Runs where the session directory's name is taken by a file: no link
// count can be written, so the binding never counts as connected, every
// item call says so, and the delete gives back nothing.
ZR_CHILD_ROLE(unwritable_directory) {
  std::string run = args.at(0);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  mkdir((run + "/vuvezored").c_str(), 0700);
  if (!test::WriteFile(run + "/vuvezored/Temp", "in the way")) return 20;
  std::string log = run + "/log";
  {
    ReportKey key;
    OpenReportKey(kReportKeyPath, kReportSubkey, &key);
    platform::RegistrySetValue(key.key, "LOG_FILE", platform::kRegSz,
                               reinterpret_cast<const uint8_t*>(log.data()),
                               static_cast<uint32_t>(log.size()));
    platform::RegistrySetValue(key.key, "LOG_FLAG", platform::kRegSz,
                               reinterpret_cast<const uint8_t*>("t"), 1);
    CloseReportKey(&key);
  }
  SmHandle h{};
  ov_sm_tcp_create(&h, "nowhere", "svc");
  std::strcpy(h.item_name, "x");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
  ov_sm_tcp_putdata(&h, &in);
  if (h.status != SM_NOT_CONNECTED) return 21;
  DataBuffer out{};
  ov_sm_tcp_getdata(&h, &out);
  if (h.status != SM_NOT_CONNECTED) return 22;
  ov_sm_tcp_delete(&h);
  std::string text = ReadFile(log);
  if (text.find("<009905>") != std::string::npos) return 24;
  return text.find("not connect step waning") != std::string::npos ? 0 : 25;
}

TEST(Api, ASessionDirectoryThatCannotBeWrittenStoresNothing) {
  std::string run = FreshDirectory("unwritable");
  test::Child child = test::Child::Start("unwritable_directory", {run});
  EXPECT_EQ(child.Wait(), 0);
}
#endif

// Takes the session's files away the moment a get reads its item, as a
// program that removes the session folder would.
class RemovedUnderTheGet final : public platform::ServicesWrapper {
 public:
  explicit RemovedUnderTheGet(std::string host)
      : ServicesWrapper(&platform::CurrentServices()),
        host_(std::move(host)),
        previous_(platform::InstallServices(this)) {}
  ~RemovedUnderTheGet() { platform::InstallServices(previous_); }
  RemovedUnderTheGet(const RemovedUnderTheGet&) = delete;
  RemovedUnderTheGet& operator=(const RemovedUnderTheGet&) = delete;

  bool armed = false;

  bool GetProfileValues(const platform::ProfileKey* keys, size_t count,
                        char** values, uint32_t* lengths, const char* file,
                        uint32_t* error) override {
    const std::string path = file != nullptr ? file : "";
    if (armed && path.size() > 4 && path.substr(path.size() - 4) == ".svc") {
      armed = false;
      const std::string folder = path.substr(0, path.rfind(PathSeparator()));
      target()->RemoveFile(path.c_str());
      target()->RemoveFile((folder + PathSeparator() + host_ + ".svr").c_str());
    }
    return ServicesWrapper::GetProfileValues(keys, count, values, lengths, file,
                                             error);
  }

 private:
  std::string host_;
  platform::Services* previous_;
};

// A get that finds its item gone with its session says the session is gone:
// the check after the miss looks at the server file afresh, even where the
// get's first look (its server file unchanged) came just before.
TEST(Api, AGetWhoseSessionIsRemovedUnderItSaysNotConnected) {
  const std::string host = test::UniqueName("gone");
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "s");
  const unsigned char bytes[] = {'a', 'b', 'c'};
  DataBuffer in{3, const_cast<unsigned char*>(bytes)};
  std::snprintf(h.item_name, sizeof h.item_name, "item");
  ov_sm_tcp_putdata(&h, &in);
  ASSERT_EQ(h.status, SM_OK);
  // Read again and again, so that the files are known and their checks as
  // cheap as they get; then a new version of the session file.
  for (int i = 0; i < 4; ++i) {
    DataBuffer out{};
    ov_sm_tcp_getdata(&h, &out);
    ASSERT_EQ(h.status, SM_OK);
    ov_sm_MemFree(out.bytes);
  }
  const unsigned char changed[] = {'x', 'y', 'z'};
  DataBuffer next{3, const_cast<unsigned char*>(changed)};
  ov_sm_tcp_putdata(&h, &next);
  ASSERT_EQ(h.status, SM_OK);
  {
    RemovedUnderTheGet removal(host);
    removal.armed = true;
    DataBuffer out{};
    ov_sm_tcp_getdata(&h, &out);
    EXPECT_FALSE(removal.armed);
    EXPECT_EQ(h.status, SM_NOT_CONNECTED);
    EXPECT_EQ(out.bytes, nullptr);
  }
  ov_sm_tcp_delete(&h);
}

}  // namespace
}  // namespace zaridere
