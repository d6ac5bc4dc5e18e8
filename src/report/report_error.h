// SPDX-License-Identifier: MIT
// The error report: the library's one diagnostics channel. A report leaves
// the component's id, last code and last message under the user's report
// key in the registry and, when the setting "LOG_FLAG" switches it on,
// appends a line to the log file named by "LOG_FILE".
#ifndef ZARIDERE_REPORT_REPORT_ERROR_H_
#define ZARIDERE_REPORT_REPORT_ERROR_H_

#include <cstddef>
#include <cstdint>

#include "common/platform.h"

namespace zaridere {

inline constexpr int kAppIdSelf = 100;
inline constexpr int kReportLinkcountNegative = 9905;
inline constexpr int kReportNullHandle = 9910;
inline constexpr int kReportSessionMismatch = 9915;

inline constexpr uint32_t kSettingTooLong = 0xBF00;
inline constexpr uint32_t kSettingNotText = 1606;

// The longest "LOG_FILE" path a report follows, in characters.
inline constexpr size_t kLogFileLimit = 512;

// Why a damaged file or registry store was not read, in the report that
// names it: one text on both targets, where the systems' own texts for the
// error differ (and Wine has none).
inline constexpr char kDamagedReason[] = "File too large";

inline constexpr char kReportKeyPath[] = "SoftWare\\Vuvezored";
inline constexpr char kReportSubkey[] = "Error Report";

// Records the event; never fails towards the caller. A null message is
// recorded as "null msg". Code 0 is informational: it writes no report
// value and only reaches the log.
void ReportError(int component_id, int code, const char* message);

// The pieces of a report, for the tool and the tests.

// The component's name: 100 is taken as 4; outside 0-14 "unknownid".
const char* ComponentName(int component_id);

// An open report key, or none.
struct ReportKey {
  platform::RegistryKey key = nullptr;
};

// The key path that OpenReportKey would open, into out (at least 1024
// bytes): under "Software\AppDataLow\" on the NT family above version 5.
void ReportKeyPath(const char* path, const char* subkey, char* out,
                   size_t size);
uint32_t OpenReportKey(const char* path, const char* subkey, ReportKey* key);
// As OpenReportKey, but creates nothing: kErrorFileNotFound while the key
// is not there.
uint32_t OpenExistingReportKey(const char* path, const char* subkey,
                               ReportKey* key);
void CloseReportKey(ReportKey* key);

// Leaves a NUL-terminated text of at most `limit` characters in buf (limit
// + 1 bytes): the stored text, or the default (stored when the value is
// missing or empty of bytes). Answers 0, kSettingTooLong, kSettingNotText or
// a platform code.
uint32_t ReadSetting(ReportKey* key, const char* name, char* buf,
                     const char* def, size_t limit);
uint32_t WriteDwordValue(ReportKey* key, const char* name, uint32_t value);
uint32_t WriteStringValue(ReportKey* key, const char* name, const char* text);

// The cross-process lock around each value write, or null for no lock.
platform::SyncHandle LockRegistry();
void UnlockRegistry(platform::SyncHandle lock);

}  // namespace zaridere

#endif  // ZARIDERE_REPORT_REPORT_ERROR_H_
