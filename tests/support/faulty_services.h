// SPDX-License-Identifier: MIT
// A wrapper of the platform services that fails chosen calls on schedule:
// the Nth call of a kind, optionally only among calls on paths that end in
// a given text, so that a test can fail exactly the write, read, removal or
// lock it means, on both targets, without timing or a planted file.
#ifndef ZARIDERE_TESTS_SUPPORT_FAULTY_SERVICES_H_
#define ZARIDERE_TESTS_SUPPORT_FAULTY_SERVICES_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform.h"

namespace zaridere::test {

// What a failed call of each kind answers is what the service's contract
// gives for a failure: false, null, kFailed, kWaitFailed, an error code; a
// single profile read answers as for a missing key.
enum class Call {
  kAlloc,   // Alloc
  kRead,    // profile reads, ListFiles, RegistryQueryValue
  kWrite,   // profile writes (conditional ones too), AppendText,
            // RegistrySetValue
  kCreate,  // CreateFileExclusive, ClaimFile, MakeDirectory
  kRemove,  // RemoveFile, RemoveClaimedFile (which then ends the claim)
  kLock,    // CreateSemaphore, CreateMutex, Wait
  kHold,    // HoldSession
};

class FaultyServices final : public platform::ServicesWrapper {
 public:
  // Wraps the services in use and puts itself in their place until it is
  // destroyed.
  FaultyServices()
      : ServicesWrapper(&platform::CurrentServices()),
        previous_(platform::InstallServices(this)) {}
  ~FaultyServices() { platform::InstallServices(previous_); }
  FaultyServices(const FaultyServices&) = delete;
  FaultyServices& operator=(const FaultyServices&) = delete;

  // Fails the `nth` call of `kind` from now on (1: the next one) among
  // those whose path (or object name) ends in `suffix` (every call when
  // empty), and the `times` - 1 such calls after it.
  void FailNth(Call kind, long nth, std::string suffix = "", long times = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(Rule{kind, std::move(suffix), nth, times, 0});
  }
  // Drops every rule not yet spent, and the record of calls.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    calls_.clear();
    allocs_ = 0;
    failed_ = 0;
    messages_ = 0;
  }
  // Calls of `kind` (on paths ending in `suffix`; every allocation) since
  // construction or Clear, failed ones included.
  long Count(Call kind, std::string_view suffix = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == Call::kAlloc) return allocs_;
    long n = 0;
    for (const auto& [k, path] : calls_) {
      if (k == kind && EndsWith(path, suffix)) ++n;
    }
    return n;
  }
  // The paths (object names) of the recorded calls of `kind`, in order; a
  // call on no name (an unnamed object) records "(none)", a Wait "(wait)".
  std::vector<std::string> Paths(Call kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [k, path] : calls_) {
      if (k == kind) paths.push_back(path);
    }
    return paths;
  }
  // Calls failed so far.
  long Failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  // Messages the store asked to show; none is shown (on Win32 the box would
  // wait for a click).
  long Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  void ShowMessage(const char*, const char*, uint32_t, const char*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
  }

  void* Alloc(size_t size) override {
    return Fails(Call::kAlloc, nullptr) ? nullptr : target()->Alloc(size);
  }

  uint32_t GetProfileInt(const char* section, const char* key, int32_t def,
                         const char* file) override {
    // A null key reads as a missing one: the default, as the target gives it.
    return target()->GetProfileInt(
        section, Fails(Call::kRead, file) ? nullptr : key, def, file);
  }
  uint32_t GetProfileString(const char* section, const char* key,
                            const char* def, char* buf, uint32_t size,
                            const char* file) override {
    return target()->GetProfileString(section,
                                      Fails(Call::kRead, file) ? nullptr : key,
                                      def, buf, size, file);
  }
  bool GetProfileStrings(const char* section, const char* const* keys,
                         size_t count, char** values, uint32_t* lengths,
                         const char* file) override {
    if (Fails(Call::kRead, file)) return NoValues(count, values, lengths);
    return target()->GetProfileStrings(section, keys, count, values, lengths,
                                       file);
  }
  char* GetProfileKeys(const char* section, const char* file) override {
    return Fails(Call::kRead, file) ? nullptr
                                    : target()->GetProfileKeys(section, file);
  }
  bool GetProfileValues(const platform::ProfileKey* keys, size_t count,
                        char** values, uint32_t* lengths, const char* file,
                        uint32_t* error) override {
    if (Fails(Call::kRead, file)) {
      if (error != nullptr) *error = platform::kErrorAccessDenied;
      return NoValues(count, values, lengths);
    }
    return target()->GetProfileValues(keys, count, values, lengths, file,
                                      error);
  }
  char* ListFiles(const char* folder, const char* suffix) override {
    return Fails(Call::kRead, folder) ? nullptr
                                      : target()->ListFiles(folder, suffix);
  }
  uint32_t RegistryQueryValue(platform::RegistryKey key, const char* name,
                              uint32_t* type, uint8_t* data,
                              uint32_t* size) override {
    if (Fails(Call::kRead, name)) return platform::kErrorAccessDenied;
    return target()->RegistryQueryValue(key, name, type, data, size);
  }

  bool WriteProfileString(const char* section, const char* key,
                          const char* value, const char* file) override {
    return !Fails(Call::kWrite, file) &&
           target()->WriteProfileString(section, key, value, file);
  }
  bool WriteProfileStrings(const char* section,
                           const platform::ProfileEntry* entries, size_t count,
                           const char* file) override {
    return !Fails(Call::kWrite, file) &&
           target()->WriteProfileStrings(section, entries, count, file);
  }
  platform::ConditionalWrite WriteProfileStringsIf(
      const platform::ProfileExpectation* expected, size_t expected_count,
      const char* section, const platform::ProfileEntry* entries, size_t count,
      const char* file) override {
    if (Fails(Call::kWrite, file)) return platform::ConditionalWrite::kFailed;
    return target()->WriteProfileStringsIf(expected, expected_count, section,
                                           entries, count, file);
  }
  bool AppendText(const char* path, const char* text) override {
    return !Fails(Call::kWrite, path) && target()->AppendText(path, text);
  }
  uint32_t RegistrySetValue(platform::RegistryKey key, const char* name,
                            uint32_t type, const uint8_t* data,
                            uint32_t size) override {
    if (Fails(Call::kWrite, name)) return platform::kErrorAccessDenied;
    return target()->RegistrySetValue(key, name, type, data, size);
  }

  bool CreateFileExclusive(const char* path) override {
    return !Fails(Call::kCreate, path) && target()->CreateFileExclusive(path);
  }
  platform::FileClaim ClaimFile(const char* path) override {
    if (Fails(Call::kCreate, path)) return nullptr;
    platform::FileClaim claim = target()->ClaimFile(path);
    if (claim != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      claimed_.emplace_back(claim, path);
    }
    return claim;
  }
  void KeepClaimedFile(platform::FileClaim claim) override {
    ClaimedPath(claim);
    target()->KeepClaimedFile(claim);
  }
  bool RemoveClaimedFile(platform::FileClaim claim) override {
    if (claim != nullptr && Fails(Call::kRemove, ClaimedPath(claim).c_str())) {
      target()->KeepClaimedFile(claim);
      return false;
    }
    return target()->RemoveClaimedFile(claim);
  }
  bool MakeDirectory(const char* path) override {
    return !Fails(Call::kCreate, path) && target()->MakeDirectory(path);
  }
  bool RemoveFile(const char* path) override {
    return !Fails(Call::kRemove, path) && target()->RemoveFile(path);
  }

  platform::SyncHandle CreateSemaphore(const char* name, int32_t initial,
                                       int32_t maximum,
                                       uint32_t* error) override {
    if (Fails(Call::kLock, name)) {
      *error = platform::kErrorAccessDenied;
      return nullptr;
    }
    return target()->CreateSemaphore(name, initial, maximum, error);
  }
  platform::SyncHandle CreateMutex(const char* name, uint32_t* error) override {
    if (Fails(Call::kLock, name)) {
      *error = platform::kErrorAccessDenied;
      return nullptr;
    }
    return target()->CreateMutex(name, error);
  }
  uint32_t Wait(platform::SyncHandle handle, uint32_t ms) override {
    return Fails(Call::kLock, "(wait)") ? platform::kWaitFailed
                                        : target()->Wait(handle, ms);
  }
  platform::SessionHold HoldSession(const char* directory, int32_t id,
                                    uint64_t* epoch) override {
    return Fails(Call::kHold, directory)
               ? nullptr
               : target()->HoldSession(directory, id, epoch);
  }

 private:
  struct Rule {
    Call kind;
    std::string suffix;
    long nth;
    long times;
    long seen;
  };

  static bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.substr(text.size() - suffix.size()) == suffix;
  }
  static bool NoValues(size_t count, char** values, uint32_t* lengths) {
    for (size_t i = 0; i < count; ++i) {
      values[i] = nullptr;
      if (lengths != nullptr) lengths[i] = 0;
    }
    return false;
  }

  // The path a claim made through this wrapper was made for, forgotten now
  // that the claim ends; "(claim)" for one made before it.
  std::string ClaimedPath(platform::FileClaim claim) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = claimed_.begin(); it != claimed_.end(); ++it) {
      if (it->first == claim) {
        std::string path = std::move(it->second);
        claimed_.erase(it);
        return path;
      }
    }
    return "(claim)";
  }

  // Records the call and tells whether a rule fails it.
  bool Fails(Call kind, const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string_view p = path != nullptr ? path : "(none)";
    // Allocations are many and have no path: counted, not recorded.
    if (kind == Call::kAlloc) {
      ++allocs_;
    } else {
      calls_.emplace_back(kind, std::string(p));
    }
    bool fail = false;
    for (Rule& r : rules_) {
      if (r.kind != kind || !EndsWith(p, r.suffix)) continue;
      ++r.seen;
      if (r.seen >= r.nth && r.seen < r.nth + r.times) fail = true;
    }
    if (fail) ++failed_;
    return fail;
  }

  Services* previous_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<std::pair<Call, std::string>> calls_;
  std::vector<std::pair<platform::FileClaim, std::string>> claimed_;
  long allocs_ = 0;
  long failed_ = 0;
  long messages_ = 0;
};

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_FAULTY_SERVICES_H_
