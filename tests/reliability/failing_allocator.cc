// SPDX-License-Identifier: MIT
// A failing allocator: while armed, the allocation numbered `g_fail_at`
// (counting from 1 at arming) fails. The library's own heap blocks are not
// counted; every C++ allocation of the library is (Linux: the shared object
// resolves operator new to this program's).
#include "reliability/failing_allocator.h"

#include <cstdlib>
#include <new>

long g_alloc_count = 0;
long g_fail_at = 0;
bool g_failed = false;

namespace {

void* Allocate(size_t n) {
  if (g_fail_at != 0 && ++g_alloc_count == g_fail_at) {
    g_failed = true;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
