// SPDX-License-Identifier: MIT
#include "report/report_error.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/failure_note.h"
#include "common/load_hooks.h"
#include "common/os_generation.h"
#include "common/sm_string.h"

namespace zaridere {

namespace {

constexpr const char* kComponentNames[15] = {
    "frontdoor", "vaultkeep", "sealcalls", "depotlink", "tracenote",
    "bridgevmx", "liveentry", "addonboss", "addonport", "deskhosts",
    "sealWebUI", "DeskWebUI", "livebundl", "sealshelf", "chiptoken"};

constexpr char kRegistryMutex[] = "MutexToProtRegistry";
// One wait for the registry mutex lasts at most this long, and so do all
// the waits of one report together: a stopped holder of the mutex delays a
// report by two seconds, not by a minute and a half.
constexpr uint32_t kRegistryWaitMs = 2000;
constexpr uint32_t kQueryBufferSize = 2048;
constexpr size_t kLogFlagLimit = 10;

// Asked once per process; every writer stores the same answer.
std::atomic<int> g_os_generation{-1};

// The end of the current report's wait budget on this thread; unset
// outside a report.
thread_local std::chrono::steady_clock::time_point t_report_deadline{};
thread_local bool t_in_report = false;

uint32_t RegistryWaitMs() {
  if (!t_in_report) return kRegistryWaitMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  t_report_deadline - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return 0;
  return left < kRegistryWaitMs ? static_cast<uint32_t>(left) : kRegistryWaitMs;
}

// Gives the reports of this thread one shared wait budget while it lives.
class ReportBudget {
 public:
  ReportBudget() : outer_(t_in_report) {
    if (outer_) return;
    t_in_report = true;
    t_report_deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kRegistryWaitMs);
  }
  ~ReportBudget() {
    if (!outer_) t_in_report = false;
  }
  ReportBudget(const ReportBudget&) = delete;
  ReportBudget& operator=(const ReportBudget&) = delete;

 private:
  bool outer_;
};

int CachedOsGeneration() {
  int g = g_os_generation.load(std::memory_order_relaxed);
  if (g < 0) {
    g = static_cast<int>(OsGeneration());
    g_os_generation.store(g, std::memory_order_relaxed);
  }
  return g;
}

void CopyCut(char* buf, const char* text, size_t n) {
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace

const char* ComponentName(int component_id) {
  if (component_id == kAppIdSelf) component_id = 4;
  if (component_id < 0 || component_id > 14) return "unknownid";
  return kComponentNames[component_id];
}

void ReportKeyPath(const char* path, const char* subkey, char* out,
                   size_t size) {
  const char* found =
      CachedOsGeneration() == static_cast<int>(OsGen::kNt6OrLater)
          ? std::strstr(path, "Vuvezored")
          : nullptr;
  int n = found != nullptr
              ? std::snprintf(out, size, "Software\\AppDataLow\\%s", found)
              : std::snprintf(out, size, "%s", path);
  if (n >= 0 && subkey != nullptr && subkey[0] != '\0' &&
      static_cast<size_t>(n) < size) {
    std::snprintf(out + n, size - static_cast<size_t>(n), "\\%s", subkey);
  }
}

uint32_t OpenReportKey(const char* path, const char* subkey, ReportKey* key) {
  key->key = nullptr;
  char full[1024];
  ReportKeyPath(path, subkey, full, sizeof full);
  return platform::RegistryCreateKey(full, &key->key);
}

uint32_t OpenExistingReportKey(const char* path, const char* subkey,
                               ReportKey* key) {
  key->key = nullptr;
  char full[1024];
  ReportKeyPath(path, subkey, full, sizeof full);
  return platform::RegistryOpenKey(full, &key->key);
}

void CloseReportKey(ReportKey* key) {
  platform::RegistryCloseKey(key->key);
  key->key = nullptr;
}

uint32_t ReadSetting(ReportKey* key, const char* name, char* buf,
                     const char* def, size_t limit) {
  std::memset(buf, 0, limit + 1);
  static_assert(kQueryBufferSize > kLogFileLimit);
  uint8_t data[kQueryBufferSize] = {};
  uint32_t type = 0;
  uint32_t placed = kQueryBufferSize;
  uint32_t r =
      platform::RegistryQueryValue(key->key, name, &type, data, &placed);
  const size_t def_len = std::strlen(def);
  if (r == 0 && placed > 0) {
    if (type != platform::kRegSz) {
      CopyCut(buf, def, def_len < limit ? def_len : limit);
      return kSettingNotText;
    }
    const char* text = reinterpret_cast<const char*>(data);
    size_t len = strnlen(text, placed);
    if (len > limit) {
      CopyCut(buf, text, limit);
      return kSettingTooLong;
    }
    if (len > 0) {
      CopyCut(buf, text, len);
      return 0;
    }
    CopyCut(buf, def, def_len < limit ? def_len : limit);
    return 0;
  }
  if (r == platform::kErrorFileNotFound || r == 0) {
    if (def_len > limit) return kSettingTooLong;
    CopyCut(buf, def, def_len);
    return WriteStringValue(key, name, def);
  }
  // Unreadable, or larger than the query buffer: the default, unstored.
  CopyCut(buf, def, def_len < limit ? def_len : limit);
  return r;
}

uint32_t WriteDwordValue(ReportKey* key, const char* name, uint32_t value) {
  const uint8_t bytes[4] = {
      static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  platform::SyncHandle lock = LockRegistry();
  uint32_t r =
      platform::RegistrySetValue(key->key, name, platform::kRegDword, bytes, 4);
  UnlockRegistry(lock);
  return r;
}

uint32_t WriteStringValue(ReportKey* key, const char* name, const char* text) {
  if (text == nullptr) return 0;
  platform::SyncHandle lock = LockRegistry();
  uint32_t r = platform::RegistrySetValue(
      key->key, name, platform::kRegSz, reinterpret_cast<const uint8_t*>(text),
      static_cast<uint32_t>(std::strlen(text)));
  UnlockRegistry(lock);
  return r;
}

platform::SyncHandle LockRegistry() {
  uint32_t error = 0;
  platform::SyncHandle mutex = platform::CreateMutex(kRegistryMutex, &error);
  if (mutex == nullptr) return nullptr;
  uint32_t w = platform::Wait(mutex, RegistryWaitMs());
  if (w == platform::kWaitObject0) return mutex;
  // An abandoned wait hands us ownership; give it straight back. A time-out
  // holds nothing, so nothing is released.
  if (w == platform::kWaitAbandoned) platform::ReleaseMutex(mutex);
  platform::CloseSync(mutex);
  return nullptr;
}

void UnlockRegistry(platform::SyncHandle lock) {
  if (lock == nullptr) return;
  platform::ReleaseMutex(lock);
  platform::CloseSync(lock);
}

namespace {

// The message as one log line: every run of line breaks inside it becomes
// one blank and those at its end go, so that a reader splitting the log at
// its line feeds sees one line per report (system error texts end in
// CR LF). Both targets write the same bytes.
bool OneLine(const char* message, SmString* out) {
  size_t n = std::strlen(message);
  while (n > 0 && (message[n - 1] == '\r' || message[n - 1] == '\n')) --n;
  std::string text;
  try {
    text.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const bool brk = message[i] == '\r' || message[i] == '\n';
      if (!brk) {
        text.push_back(message[i]);
      } else if (i == 0 || (message[i - 1] != '\r' && message[i - 1] != '\n')) {
        text.push_back(' ');
      }
    }
  } catch (...) {
    return false;
  }
  // An empty text is held as nothing, and logged as an empty message.
  return text.empty() || out->Assign(text.c_str());
}

// Appends one report line to the log file.
void AppendLogLine(const char* file, const char* name, int code,
                   const char* message) {
  platform::CalendarTime t{};
  platform::LocalCalendar(platform::Now(), &t);
  SmString line;
  SmString text;
  if (OneLine(message, &text) &&
      line.Format("%04d-%02d-%02d %02d:%02d:%02d*%s*<%06d>*%s\r\n",
                  t.year + 1900, t.month + 1, t.day, t.hour, t.minute, t.second,
                  name, code, text.Text() != nullptr ? text.Text() : "")) {
    platform::AppendText(file, line.Text());
  }
}

// A registry store that the platform refuses as damaged holds no report
// and no log setting: the user learns of it once per process, through the
// log at its default place.
std::atomic<bool> g_store_damage_logged{false};

void LogDamagedStore(const char* name) {
  if (g_store_damage_logged.exchange(true)) return;
  SmString message;
  if (message.Format("Damaged registry store not read: %s (%s)",
                     platform::RegistryLocation(), kDamagedReason)) {
    AppendLogLine(platform::DefaultLogFile(), name, 0, message.Text());
  }
}

void Report(int component_id, int code, const char* message) {
  if (message == nullptr) message = "null msg";
  ReportBudget budget;
  ReportKey key;
  const uint32_t opened = OpenReportKey(kReportKeyPath, kReportSubkey, &key);
  if (opened != 0) {
    if (opened == platform::kErrorFileTooLarge) {
      LogDamagedStore(ComponentName(component_id));
    }
    return;
  }
  const char* name = ComponentName(component_id);
  char value_name[64];
  if (code != 0) {
    if (WriteDwordValue(&key, "lastcall_app_id",
                        static_cast<uint32_t>(component_id)) != 0) {
      CloseReportKey(&key);
      return;
    }
    if (component_id != 4) {
      std::snprintf(value_name, sizeof value_name, "# of %s", name);
      if (WriteDwordValue(&key, value_name, static_cast<uint32_t>(code)) != 0) {
        CloseReportKey(&key);
        return;
      }
    }
    std::snprintf(value_name, sizeof value_name, "msg of %s", name);
    WriteStringValue(&key, value_name, message);
  }
  char flag[kLogFlagLimit + 1];
  ReadSetting(&key, "LOG_FLAG", flag, "f", kLogFlagLimit);
  if (flag[0] == 't') {
    char file[kLogFileLimit + 1];
    ReadSetting(&key, "LOG_FILE", file, platform::DefaultLogFile(),
                kLogFileLimit);
    AppendLogLine(file, name, code, message);
  }
  CloseReportKey(&key);
}

}  // namespace

void ReportError(int component_id, int code, const char* message) {
  // An ending process writes no report: the registry's lock may be held by
  // one of its ended threads, and its unload runs under the loader lock.
  if (ProcessEnding()) return;
  // Nor does what fails inside it stand for the reason of the caller's
  // outcome.
  failure::Quiet quiet;
  // A report never fails towards its caller, not even by running out of
  // memory.
  try {
    Report(component_id, code, message);
  } catch (...) {
  }
}

}  // namespace zaridere
