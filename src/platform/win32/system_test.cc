// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "common/platform.h"
#include "platform/win32/win.h"
#include "support/child.h"

namespace zaridere::platform {
namespace {

// The roaming folder's registry entry, pointed elsewhere for one test and
// put back as it was.
class RoamingFolderMoved {
 public:
  explicit RoamingFolderMoved(const std::string& folder) {
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE,
                      &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD size = sizeof saved_;
    had_ = RegQueryValueExA(key_, "AppData", nullptr, &type_, saved_, &size) ==
           ERROR_SUCCESS;
    saved_size_ = size;
    moved_ =
        RegSetValueExA(key_, "AppData", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>(folder.size() + 1)) == ERROR_SUCCESS;
  }
  ~RoamingFolderMoved() {
    if (key_ == nullptr) return;
    if (had_) {
      RegSetValueExA(key_, "AppData", 0, type_, saved_, saved_size_);
    } else {
      RegDeleteValueA(key_, "AppData");
    }
    RegCloseKey(key_);
  }
  RoamingFolderMoved(const RoamingFolderMoved&) = delete;
  RoamingFolderMoved& operator=(const RoamingFolderMoved&) = delete;

  bool moved() const { return moved_; }

 private:
  static constexpr const char* kKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell "
      "Folders";
  HKEY key_ = nullptr;
  bool had_ = false;
  bool moved_ = false;
  DWORD type_ = REG_EXPAND_SZ;
  BYTE saved_[1024] = {};
  DWORD saved_size_ = 0;
};

// The session directory is derived from the roaming folder; asking for it
// must create nothing, so a missing roaming folder is named, not made.
TEST(AppDataFolder, NamesAMissingFolderAndCreatesNothing) {
  std::string root = test::FreshDirectory("appdata");
  std::string roaming = root + "\\AppData\\Roaming";
  char buf[1024] = {};
  {
    RoamingFolderMoved moved(roaming);
    ASSERT_TRUE(moved.moved());
    ASSERT_TRUE(AppDataFolder(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), roaming);
    EXPECT_FALSE(PathExists((root + "\\AppData").c_str()));
  }
  // Put back, the lookup names the prefix's own folder again.
  ASSERT_TRUE(AppDataFolder(buf, sizeof buf));
  EXPECT_NE(std::string(buf), roaming);
  RemoveDirectoryA(root.c_str());
}

}  // namespace
}  // namespace zaridere::platform
