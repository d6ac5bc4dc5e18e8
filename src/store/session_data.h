// SessionData: the object behind every bound handle. It knows where the
// session files live and which host, service and item it is bound to; it
// takes part in the link count that all processes of the user keep in the
// session file, and deletes the session's data when it lets go last.
#ifndef ZARIDERE_STORE_SESSION_DATA_H_
#define ZARIDERE_STORE_SESSION_DATA_H_

#include <cstdint>

#include "common/data_buffer.h"
#include "common/platform.h"
#include "common/sm_string.h"

namespace zaridere {

inline constexpr char kServerSection[] = "session info";
inline constexpr char kLinkCountKey[] = "linkcount";
inline constexpr char kDefaultService[] = "default";

// A wait for a host lock is made in 3 ms steps; this many steps (about ten
// seconds) bound the whole wait. A holder only keeps the lock for a few
// file operations, so running out means it died holding it (Windows never
// gives such a count back) or the machine is badly overloaded.
inline constexpr int kLockWaitSteps = 3334;
inline constexpr uint32_t kLockWaitStepMs = 3;

class SessionData {
 public:
  // Fixes the session directory and creates it when missing (telling the
  // user when it cannot be created).
  SessionData();
  ~SessionData();
  SessionData(const SessionData&) = delete;
  SessionData& operator=(const SessionData&) = delete;

  SessionData& Bind(const char* host, const char* service);
  bool Matches(const char* host, const char* service) const;
  SessionData& Connect();
  bool IsConnected() const;
  SessionData& DelSessionData();
  SessionData& DeleteSession();

  SessionData& ReadCounter(const char* key, int32_t* value);
  SessionData& WriteCounter(const char* key, int32_t value);
  // Writes the text's length under key + "_length", then the text, as one
  // update where the platform allows. True when the write took effect.
  bool WriteItemText(const char* key, const char* text);
  // The stored text, cut to its recorded length; absent when nothing is
  // stored or the length is missing, zero or negative.
  SessionData& ReadItemText(const char* key, SmString* out);

  // Item transfer.
  void SelectItem(const char* name);
  // Packs, encodes and writes the selected item. True when it was stored.
  bool WriteItem(const DataBuffer* in);
  // Reads, decodes and unpacks the selected item into out. True when an
  // item of at least one byte was delivered; out is written only then.
  bool ReadItem(DataBuffer* out);

  const SmString& host() const { return host_; }
  const SmString& service() const { return service_; }
  const SmString& item() const { return item_; }
  const SmString& directory() const { return directory_; }

  // A forked child inherits this object's memory but not its link: the
  // link stays the parent's. Forgets it without touching the count.
  void ForgetInheritedLink();

 private:
  // The server file's path; false when the session directory is unusable.
  bool ServerFilePath(SmString* path) const;
  // The service's session id, created when there is none and `create`;
  // 0 when there is none. The session file's path goes to `path`.
  int32_t SessionId(bool create, SmString* path);
  int32_t CreateSessionId(const char* server_file, const char* section);
  bool OwnsLink() const;

  // While this object holds a link, its service's session cannot be
  // deleted (the count stays above zero) and the server file cannot be
  // replaced (the host lock stays open), so the id found when connecting
  // stays right until the link is given back, and is not looked up again.
  int32_t fixed_id_ = 0;
  SmString fixed_file_;

  // The last item delivered, as its stored text and its bytes: a get that
  // reads the same text again is answered with a copy instead of decoding
  // it again. Keyed by the text itself, so it can never answer stale data.
  void ForgetMemo();
  SmString memo_key_;
  SmString memo_text_;
  DataBuffer memo_bytes_{};

  SmString host_;
  SmString service_;
  SmString item_;
  SmString directory_;
  int32_t connected_ = 0;
  platform::SyncHandle host_lock_ = nullptr;
  // The process that took the link; fork() copies the object, not the link.
  uint32_t owner_pid_ = 0;
};

// Waits for a semaphore or mutex in kLockWaitStepMs steps, at most
// kLockWaitSteps of them. True when the caller now holds it (an abandoned
// mutex counts: ownership came with it).
bool WaitBounded(platform::SyncHandle lock);

// Holds the cross-process lock of one host's files while it lives: on a
// platform whose profile rewrites are not atomic always, elsewhere only
// when `always` is set.
class HostFilesGuard {
 public:
  HostFilesGuard(const SmString& host, bool always);
  ~HostFilesGuard();
  HostFilesGuard(const HostFilesGuard&) = delete;
  HostFilesGuard& operator=(const HostFilesGuard&) = delete;

 private:
  platform::SyncHandle mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace zaridere

#endif  // ZARIDERE_STORE_SESSION_DATA_H_
