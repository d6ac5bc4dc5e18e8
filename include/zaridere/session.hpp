// SPDX-License-Identifier: MIT
// Zaridere for C++17 and later: a header-only layer over the five calls of
// zaridere/zaridere.h.
//
//   zaridere::Session s("localhost", "default");   // binds
//   s.put("greeting", zaridere::as_bytes("abc"));
//   zaridere::Fetched got = s.get("greeting");     // got.bytes owns the data
//   if (got) use(got.bytes.text());
//   // the destructor lets go; the last one out removes the session
//
// Nothing here throws except std::bad_alloc from copying a host or service
// name. A name the library could not take as it is (an item name of 524
// bytes or more, any name holding a NUL byte) is refused before any call,
// with Status::bad_argument, the status the library gives a name it cannot
// read.
#ifndef ZARIDERE_SESSION_HPP_
#define ZARIDERE_SESSION_HPP_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__has_include)
#if __has_include(<version>)
#include <version>
#endif
#endif
#if defined(__cpp_lib_span)
#include <span>
#endif

#include "zaridere/zaridere.h"

namespace zaridere {

// The outcome of a call, as the library leaves it in the handle.
enum class Status : std::uint32_t {
  ok = SM_OK,
  bad_argument = SM_BAD_ARGUMENT,
  not_connected = SM_NOT_CONNECTED,
  no_data = SM_NO_DATA,
};

// "SM_OK", "SM_BAD_ARGUMENT", "SM_NOT_CONNECTED", "SM_NO_DATA", or
// "SM_UNKNOWN" for a code this header does not know.
constexpr std::string_view to_string(Status status) noexcept {
  switch (status) {
    case Status::ok:
      return "SM_OK";
    case Status::bad_argument:
      return "SM_BAD_ARGUMENT";
    case Status::not_connected:
      return "SM_NOT_CONNECTED";
    case Status::no_data:
      return "SM_NO_DATA";
  }
  return "SM_UNKNOWN";
}

#if defined(__cpp_lib_span)
// Bytes to store: any contiguous run of std::byte.
using ByteView = std::span<const std::byte>;
#else
// C++17 has no std::span: the part of it that put needs.
class ByteView {
 public:
  constexpr ByteView() noexcept = default;
  constexpr ByteView(const std::byte* data, std::size_t size) noexcept
      : data_(data), size_(size) {}
  // From a contiguous container of std::byte (std::vector, std::array...).
  template <typename Container,
            typename = decltype(std::declval<const Container&>().data() +
                                std::declval<const Container&>().size()),
            typename = std::enable_if_t<std::is_same_v<
                std::remove_cv_t<std::remove_pointer_t<
                    decltype(std::declval<const Container&>().data())> >,
                std::byte> > >
  constexpr ByteView(const Container& c) noexcept
      : data_(c.data()), size_(c.size()) {}
  template <std::size_t N>
  constexpr ByteView(const std::byte (&a)[N]) noexcept : data_(a), size_(N) {}

  constexpr const std::byte* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const std::byte* begin() const noexcept { return data_; }
  constexpr const std::byte* end() const noexcept { return data_ + size_; }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};
#endif

// The bytes of a text, to store as an item.
inline ByteView as_bytes(std::string_view text) noexcept {
  return ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size());
}

// Fetched bytes, owned: released with ov_sm_MemFree when this goes. The
// library puts one zero byte after the data, so text() may be handed to C
// code that wants a terminated string.
class Bytes {
 public:
  Bytes() noexcept = default;

  const std::byte* data() const noexcept {
    return reinterpret_cast<const std::byte*>(bytes_.get());
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  ByteView view() const noexcept { return ByteView(data(), size_); }
  std::string_view text() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(bytes_.get()), size_);
  }

 private:
  friend class Session;
  struct Release {
    void operator()(unsigned char* p) const noexcept { ov_sm_MemFree(p); }
  };
  Bytes(unsigned char* bytes, std::size_t size) noexcept
      : bytes_(bytes), size_(size) {}

  std::unique_ptr<unsigned char, Release> bytes_;
  std::size_t size_ = 0;
};

// What a get answers: the status, and on Status::ok the item's bytes.
struct Fetched {
  Status status = Status::no_data;
  Bytes bytes;

  explicit operator bool() const noexcept { return status == Status::ok; }
};

// One binding to the session of a host and a service. The constructor
// binds, the destructor lets go. It may be moved, not copied. Different
// Session objects may be used on different threads at once; calls on one
// object must not overlap.
class Session {
 public:
  // Longest item name the handle's field holds (it keeps a terminator).
  static constexpr std::size_t kMaxNameLength = SM_ITEM_NAME_SIZE - 1;

  // Empty names stand for "localhost" and "default". A name holding a NUL
  // byte binds nothing: the object stays unbound, with
  // Status::bad_argument.
  explicit Session(std::string_view host = {}, std::string_view service = {}) {
    if (Invalid(host) || Invalid(service)) {
      handle_.status = SM_BAD_ARGUMENT;
      return;
    }
    std::string h(host);
    std::string s(service);
    ov_sm_tcp_create(&handle_, h.c_str(), s.c_str());
  }
  ~Session() { ov_sm_tcp_delete(&handle_); }

  Session(Session&& other) noexcept : handle_(other.handle_) {
    other.handle_ = SmHandle{};
  }
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      ov_sm_tcp_delete(&handle_);
      handle_ = other.handle_;
      other.handle_ = SmHandle{};
    }
    return *this;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stores the bytes as the item `name`; every binding to this session, in
  // any process of the user, may then get them.
  Status put(std::string_view name, ByteView bytes) noexcept {
    if (!SetName(name) ||
        bytes.size() >
            static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
      return Refuse();
    }
    DataBuffer in{
        static_cast<int32_t>(bytes.size()),
        reinterpret_cast<unsigned char*>(const_cast<std::byte*>(bytes.data()))};
    ov_sm_tcp_putdata(&handle_, &in);
    return status();
  }
  // The same for the bytes of a text.
  Status put(std::string_view name, std::string_view text) noexcept {
    return put(name, as_bytes(text));
  }

  // Fetches the item `name`.
  Fetched get(std::string_view name) noexcept {
    Fetched result;
    if (!SetName(name)) {
      result.status = Refuse();
      return result;
    }
    DataBuffer out{0, nullptr};
    ov_sm_tcp_getdata(&handle_, &out);
    result.status = status();
    if (out.bytes != nullptr) {
      result.bytes = Bytes(out.bytes, static_cast<std::size_t>(out.length));
    }
    return result;
  }

  // The status the last call left.
  Status status() const noexcept { return static_cast<Status>(handle_.status); }
  // True while the object holds a binding.
  bool bound() const noexcept { return handle_.session != 0; }

  // The C record, for calls this class does not wrap.
  SmHandle& handle() noexcept { return handle_; }

 private:
  static bool Invalid(std::string_view name) noexcept {
    return name.find('\0') != std::string_view::npos;
  }
  bool SetName(std::string_view name) noexcept {
    if (name.size() > kMaxNameLength || Invalid(name)) return false;
    if (!name.empty()) {
      std::memcpy(handle_.item_name, name.data(), name.size());
    }
    handle_.item_name[name.size()] = '\0';
    return true;
  }
  Status Refuse() noexcept {
    handle_.status = SM_BAD_ARGUMENT;
    return Status::bad_argument;
  }

  SmHandle handle_{};
};

}  // namespace zaridere

#endif  // ZARIDERE_SESSION_HPP_
