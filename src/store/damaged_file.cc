// SPDX-License-Identifier: MIT
#include "store/damaged_file.h"

#include <atomic>
#include <cstddef>

#include "common/hash.h"
#include "common/platform.h"
#include "common/sm_string.h"
#include "report/report_error.h"
#include "store/session_files.h"

namespace zaridere {

namespace {

// The files reported so far, by a hash of their path. Lock-free, so that a
// fork in the middle of a report leaves nothing held; past the last slot no
// further file is reported.
constexpr size_t kRememberedFiles = 64;
std::atomic<uint64_t> g_reported[kRememberedFiles];

uint64_t PathHash(const char* path) {
  const uint64_t h = Fnv1a(path);
  return h == 0 ? 1 : h;
}

// True for the first caller about this path.
bool FirstReport(const char* path) {
  const uint64_t h = PathHash(path);
  for (std::atomic<uint64_t>& slot : g_reported) {
    uint64_t seen = slot.load(std::memory_order_relaxed);
    if (seen == 0 && slot.compare_exchange_strong(seen, h)) return true;
    if (seen == h) return false;
  }
  return false;
}

}  // namespace

bool NoteReadFailure(const char* file, uint32_t error) {
  if (file == nullptr || error != platform::kErrorFileTooLarge) return false;
  if (FirstReport(file)) {
    SmString message;
    if (message.Format("Damaged file not read: %s (%s)", file,
                       kDamagedReason)) {
      ReportError(kAppIdSelf, 0, message.Text());
    }
  }
  return true;
}

bool ReportIfDamaged(const char* file) {
  if (file == nullptr) return false;
  const platform::ProfileKey key{kServerSection, kLinkCountKey};
  char* value = nullptr;
  uint32_t error = platform::kErrorSuccess;
  if (platform::GetProfileValues(&key, 1, &value, nullptr, file, &error)) {
    platform::Free(value);
    return false;
  }
  return NoteReadFailure(file, error);
}

}  // namespace zaridere
