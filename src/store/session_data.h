// SPDX-License-Identifier: MIT
// SessionData: the object behind every bound handle. It knows where the
// session files live and which host, service and item it is bound to; it
// takes part in the link count that all processes of the user keep in the
// session file, and deletes the session's data when it lets go last.
//
// The link count never lies: an object counts as connected only once its
// increment is in the file, and a decrement that cannot be made at once is
// kept and made later (at the next connect or disconnect of any object of
// the process, and at unload), exactly once. An object remembers which
// session it counted itself into (its id and a tag written when the session
// was created) and touches no other: a session deleted or replaced under it
// is noticed at the next transfer, which then answers "not connected" and
// leaves the next call to connect afresh.
#ifndef ZARIDERE_STORE_SESSION_DATA_H_
#define ZARIDERE_STORE_SESSION_DATA_H_

#include <cstdint>

#include "common/data_buffer.h"
#include "common/platform.h"
#include "common/sm_string.h"
#include "store/host_lock.h"
#include "store/session_files.h"

namespace zaridere {

class SessionData {
 public:
  // Fixes the session directory; creates and reports nothing (the binding
  // step makes the directory, see MakeSessionDirectory).
  SessionData();
  ~SessionData();
  SessionData(const SessionData&) = delete;
  SessionData& operator=(const SessionData&) = delete;

  // Normalises and keeps the names (giving back a link to other names
  // first), then connects. True when the object is connected afterwards.
  bool Bind(const char* host, const char* service);
  bool Matches(const char* host, const char* service) const;
  // Takes one link in the service's session unless the object holds one;
  // a held link is checked first, and one whose session was deleted or
  // replaced is given up (the answer is then false; the next call connects
  // afresh). True when the object holds a counted link afterwards.
  bool Connect();
  bool IsConnected() const;
  // Gives the link back (a decrement that cannot be made now is kept for
  // later) and clears the names. False when the object held no link.
  bool DelSessionData();

  // The named counter of the object's own session: true with the value,
  // bounded to [INT32_MIN, INT32_MAX] as the file's text is read, or false
  // (value 0) when the session file cannot be read or names no session.
  bool ReadCounter(const char* key, int32_t* value);
  // Writes the counter into the object's own session; true when written.
  bool WriteCounter(const char* key, int32_t value);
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
  // The id of the session this object is counted in; 0 when unconnected.
  int32_t session_id() const { return OwnsLink() ? fixed_id_ : 0; }

  // A forked child inherits this object's memory but not its link: the
  // link stays the parent's. Forgets it without touching the count.
  void ForgetInheritedLink();

 private:
  // The server file's path; false when the session directory is unusable.
  bool ServerFilePath(SmString* path) const;
  // The service's current session id from the server file, created when
  // there is none (or it names a session file that is gone) and `create`;
  // 0 when there is none. The session file's path goes to `path`, the
  // session's tag to `tag` (may be null); `created` (may be null) tells
  // whether this call made the session.
  // `hold` (may be null) receives the hold that a session made by this call
  // was made under; without it the hold is given back. `claim` (may be
  // null) receives the claim of its file, as CreateSession gives it.
  int32_t SessionId(bool create, SmString* path, SmString* tag,
                    bool* created = nullptr,
                    platform::SessionHold* hold = nullptr,
                    platform::FileClaim* claim = nullptr);
  bool OwnsLink() const;
  // Whether the object's session is still the one it counted itself into.
  // Only the server file's entry is checked unless `thorough`; transfers
  // check the session's own file and tag in the same reading as the item.
  enum class Check { kIntact, kLost, kUnknown };
  Check CheckSession(bool thorough) const;
  // True when a session file whose tag and link count read as `tag` and
  // `count` (null when missing) is not the session this link is in.
  bool NotOurSession(const char* tag, const char* count) const;
  // Set when a transfer found something amiss: the next connect step then
  // checks the session's file and tag as well.
  bool verify_next_ = false;

  // The session this object counted itself into: its id, file and tag.
  // Kept while the link is held; only that session is ever touched.
  int32_t fixed_id_ = 0;
  SmString fixed_file_;
  SmString fixed_tag_;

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
  bool connected_ = false;
  platform::SyncHandle host_lock_ = nullptr;
  // This process's hold on the session, kept with the link.
  platform::SessionHold hold_ = nullptr;
  // The process that took the link; fork() copies the object, not the link.
  uint32_t owner_pid_ = 0;
};

}  // namespace zaridere

#endif  // ZARIDERE_STORE_SESSION_DATA_H_
