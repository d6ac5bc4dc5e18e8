// SPDX-License-Identifier: MIT
// The C++ layer, zaridere/session.hpp, across real processes. This file is
// compiled twice: as C++20 (std::span) and as C++17 (the header's own view).
#include "zaridere/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "support/child.h"
#include "support/session_files.h"

namespace zaridere::test {
namespace {

static_assert(!std::is_copy_constructible_v<Session>);
static_assert(std::is_nothrow_move_constructible_v<Session>);
static_assert(!std::is_copy_constructible_v<Bytes>);
static_assert(static_cast<uint32_t>(Status::no_data) == SM_NO_DATA);

std::string Text(const Fetched& f) { return std::string(f.bytes.text()); }

std::string LinkCount(const std::string& host) {
  return SessionValue(host, "moves", "linkcount");
}

// Binds to the host, expects the parent's items, and answers one of its own.
ZR_CHILD_ROLE(cpp_reader) {
  Session s(args.at(0), "Shared");
  if (!s.bound() || s.status() != Status::ok) return 10;
  Fetched text = s.get("TEXT");  // names ignore ASCII letter case
  if (!text || text.bytes.text() != "hello") return 11;
  Fetched bin = s.get("bin");
  const std::array<std::byte, 4> want = {std::byte{0}, std::byte{0xff},
                                         std::byte{'\n'}, std::byte{0}};
  if (!bin || bin.bytes.size() != want.size()) return 12;
  for (size_t i = 0; i < want.size(); ++i) {
    if (bin.bytes.data()[i] != want[i]) return 13;
  }
  // The library's zero byte after the data.
  if (bin.bytes.data()[bin.bytes.size()] != std::byte{0}) return 14;
  if (s.get("missing").status != Status::no_data) return 15;
  return s.put("reply", "from the child") == Status::ok ? 0 : 16;
}

TEST(SessionCpp, ItemsPassBetweenProcesses) {
  std::string host = UniqueName("cpp");
  Session s(host, "shared");
  ASSERT_TRUE(s.bound());
  ASSERT_EQ(s.put("text", "hello"), Status::ok);
  const std::vector<std::byte> bytes = {std::byte{0}, std::byte{0xff},
                                        std::byte{'\n'}, std::byte{0}};
  ASSERT_EQ(s.put("bin", bytes), Status::ok);
  Child reader = Child::Start("cpp_reader", {host});
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.Wait(), 0);
  Fetched reply = s.get("reply");
  EXPECT_TRUE(reply);
  EXPECT_EQ(Text(reply), "from the child");
}

TEST(SessionCpp, NamesThatDoNotFitAreRefusedBeforeAnyCall) {
  std::string host = UniqueName("cppnames");
  Session s(host, "names");
  ASSERT_EQ(s.put("kept", "1"), Status::ok);
  struct Case {
    std::string name;
    Status want;
  };
  const Case cases[] = {
      {std::string(Session::kMaxNameLength, 'n'), Status::ok},
      {std::string(Session::kMaxNameLength + 1, 'n'), Status::bad_argument},
      {std::string(4000, 'n'), Status::bad_argument},
      {std::string("with\0nul", 8), Status::bad_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    std::strcpy(s.handle().item_name, "kept");
    EXPECT_EQ(s.put(c.name, "v"), c.want);
    EXPECT_EQ(s.get(c.name).status, c.want);
    if (c.want != Status::ok) {
      // No call was made: the field still names the last item.
      EXPECT_STREQ(s.handle().item_name, "kept");
      EXPECT_EQ(s.status(), Status::bad_argument);
    }
  }
  // A refused name leaves the session usable.
  EXPECT_EQ(Text(s.get("kept")), "1");
  Session nul_host(std::string("a\0b", 3));
  EXPECT_FALSE(nul_host.bound());
  EXPECT_EQ(nul_host.status(), Status::bad_argument);
  EXPECT_EQ(nul_host.put("x", "y"), Status::bad_argument);
}

TEST(SessionCpp, AMovedBindingIsLetGoOnceByItsLastOwner) {
  std::string host = UniqueName("cppmove");
  {
    Session a(host, "moves");
    ASSERT_EQ(a.put("item", "abc"), Status::ok);
    EXPECT_EQ(LinkCount(host), "1");
    Session b(std::move(a));
    EXPECT_FALSE(a.bound());  // NOLINT: a moved-from Session is unbound
    EXPECT_EQ(a.put("item", "x"), Status::bad_argument);
    Session c;
    c = std::move(b);  // c's own default binding is let go first
    EXPECT_EQ(Text(c.get("item")), "abc");
    EXPECT_EQ(LinkCount(host), "1");
  }
  // The last owner went, so the session and its items are gone.
  EXPECT_TRUE(HostFilesGone(host));
  Session again(host, "moves");
  EXPECT_EQ(again.get("item").status, Status::no_data);
}

TEST(SessionCpp, StatusNames) {
  EXPECT_EQ(to_string(Status::ok), "SM_OK");
  EXPECT_EQ(to_string(Status::bad_argument), "SM_BAD_ARGUMENT");
  EXPECT_EQ(to_string(Status::not_connected), "SM_NOT_CONNECTED");
  EXPECT_EQ(to_string(Status::no_data), "SM_NO_DATA");
  EXPECT_EQ(to_string(static_cast<Status>(77)), "SM_UNKNOWN");
}

}  // namespace
}  // namespace zaridere::test
