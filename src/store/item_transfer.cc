// SPDX-License-Identifier: MIT
// Item transfer: an item is stored as the base64 text of its packed
// container, under its normalised name in the service's section, beside its
// length, and read back only from the file of the link's own session.
#include <atomic>
#include <cstring>
#include <utility>

#include "codec/base64.h"
#include "codec/packed_payload.h"
#include "common/failure_note.h"
#include "common/profile_number.h"
#include "store/damaged_file.h"
#include "store/link_protocol.h"
#include "store/names.h"
#include "store/session_data.h"

namespace zaridere {

namespace {
constexpr char kLastSelected[] = "lastselected";

// What every object's kept copy of its last item (text and bytes) may
// take together in one process. An item that does not fit is decoded
// afresh on every get rather than kept twice.
constexpr size_t kMemoBudget = 8u << 20;
std::atomic<size_t> g_memo_used{0};

bool ChargeMemo(size_t cost) {
  size_t used = g_memo_used.load(std::memory_order_relaxed);
  do {
    if (cost > kMemoBudget - used) return false;
  } while (!g_memo_used.compare_exchange_weak(used, used + cost,
                                              std::memory_order_relaxed));
  return true;
}

void RefundMemo(size_t cost) {
  g_memo_used.fetch_sub(cost, std::memory_order_relaxed);
}

// Zeroes a copy of an item before its memory goes back to the heap; the
// barrier keeps the compiler from dropping the stores as dead.
void Wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// A new buffer holding a copy of b's bytes and a zero byte.
bool CopyBuffer(const DataBuffer& b, DataBuffer* out) {
  size_t n = static_cast<size_t>(b.length);
  auto* bytes = static_cast<unsigned char*>(platform::Alloc(n + 1));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, b.bytes, n);
  out->length = b.length;
  out->bytes = bytes;
  return true;
}
}  // namespace

void SessionData::ForgetMemo() {
  if (memo_bytes_.bytes != nullptr) {
    const size_t text = memo_text_.Length();
    // The text is this object's own copy; its bytes are wiped in place.
    Wipe(const_cast<char*>(memo_text_.Text()), text);
    Wipe(memo_bytes_.bytes, static_cast<size_t>(memo_bytes_.length));
    platform::Free(memo_bytes_.bytes);
    RefundMemo(text + static_cast<size_t>(memo_bytes_.length));
  }
  memo_key_.Assign(nullptr);
  memo_text_.Assign(nullptr);
  ClearBuffer(&memo_bytes_);
}

void SessionData::SelectItem(const char* name) {
  SmString item(name);
  item.Replace('=', '@');
  if (item.IsEmpty()) item.Assign(kLastSelected);
  item.ToLower();
  item_ = std::move(item);
}

bool SessionData::WriteItem(const DataBuffer* in) {
  if (!IsConnected() || item_.IsEmpty() || in == nullptr) return false;
  // The container is a temporary: packed in its working buffer, not copied
  // to one of its exact size.
  DataBuffer packed{};
  if (codec_internal::PackPayloadInPlace(in, &packed) != 0) return false;
  char* text = EncodeBase64(&packed);
  platform::Free(packed.bytes);
  if (text == nullptr) return false;
  SmString key = ItemKey(item_.Text());
  if (key.IsEmpty()) return false;
  bool stored = WriteItemText(key.Text(), text);
  platform::Free(text);
  if (!stored) verify_next_ = true;
  return stored;
}

bool SessionData::ReadItem(DataBuffer* out) {
  if (!IsConnected() || item_.IsEmpty()) return false;
  SmString key = ItemKey(item_.Text());
  if (key.IsEmpty()) return false;
  SmString text;
  ReadItemText(key.Text(), &text);
  if (text.IsEmpty()) {
    // Nothing stored, or the session's file is gone or another's: the
    // caller's next connect step tells which.
    verify_next_ = true;
    return false;
  }
  if (memo_bytes_.bytes != nullptr && memo_key_ == key && memo_text_ == text) {
    return CopyBuffer(memo_bytes_, out);
  }
  // A text that does not decode or unpack is damaged, unless memory ran
  // out on the way (noted where it did).
  const uint32_t noted = failure::Sequence();
  DataBuffer decoded{};
  if (DecodeBase64Text(text.Text(), &decoded) != 0) {
    if (failure::Sequence() == noted) {
      failure::NoteCause("the item's stored text does not decode");
    }
    return false;
  }
  DataBuffer unpacked{};
  bool delivered = false;
  if (UnpackPayload(&decoded, &unpacked) != 0) {
    if (failure::Sequence() == noted) {
      failure::NoteCause("the item's stored text does not unpack");
    }
  } else {
    if (unpacked.length > 0) {
      *out = unpacked;
      delivered = true;
      ForgetMemo();
      const size_t cost = text.Length() + static_cast<size_t>(unpacked.length);
      if (ChargeMemo(cost)) {
        if (CopyBuffer(unpacked, &memo_bytes_)) {
          memo_key_ = std::move(key);
          memo_text_ = std::move(text);
        } else {
          RefundMemo(cost);
        }
      }
    } else {
      platform::Free(unpacked.bytes);
    }
  }
  platform::Free(decoded.bytes);
  return delivered;
}

bool SessionData::ReadCounter(const char* key, int32_t* value) {
  *value = 0;
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file, nullptr) == 0) return false;
  SmString section = SectionSafeName(service_.Text());
  if (section.IsEmpty()) return false;
  const char* keys[1] = {key};
  char* text[1] = {nullptr};
  if (!platform::GetProfileStrings(section.Text(), keys, 1, text, nullptr,
                                   file.Text())) {
    return false;
  }
  *value = CounterValue(text[0]);
  platform::Free(text[0]);
  return true;
}

bool SessionData::WriteCounter(const char* key, int32_t value) {
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file, nullptr) == 0) return false;
  // A link's session that is gone is never recreated.
  if (OwnsLink() && !platform::PathExists(file.Text())) return false;
  SmString section = SectionSafeName(service_.Text());
  if (section.IsEmpty()) return false;
  SmString text;
  return text.Format("%d", static_cast<int>(value)) &&
         platform::WriteProfileString(section.Text(), key, text.Text(),
                                      file.Text());
}

bool SessionData::WriteItemText(const char* key, const char* text) {
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file, nullptr) == 0) return false;
  SmString section = SectionSafeName(service_.Text());
  if (section.IsEmpty()) return false;
  SmString length_key;
  SmString length;
  if (!length_key.Format("%s_length", key) ||
      !length.Format(
          "%d", static_cast<int>(text != nullptr ? std::strlen(text) : 0))) {
    return false;
  }
  const platform::ProfileEntry entries[2] = {
      {length_key.Text(), length.Text()}, {key, text != nullptr ? text : ""}};
  if (!OwnsLink()) {
    return platform::WriteProfileStrings(section.Text(), entries, 2,
                                         file.Text());
  }
  // Never into another session's file, and a link's session that is gone
  // is never made again: the write is made only while the file is still
  // the link's session, checked in the write's own reading of it.
  if (!fixed_tag_.IsEmpty()) {
    const platform::ProfileExpectation tagged{
        kSessionTagSection, kSessionTagKey, fixed_tag_.Text()};
    platform::ConditionalWrite w = platform::WriteProfileStringsIf(
        &tagged, 1, section.Text(), entries, 2, file.Text());
    if (w != platform::ConditionalWrite::kChanged) {
      return w == platform::ConditionalWrite::kWritten;
    }
  }
  // The file does not carry the link's tag: it is still the session only
  // while it has no other tag and counts links (a tag that a person
  // dropped, or a session made before tags were).
  for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
    LinkState state;
    if (!state.Read(file, section.Text()) ||
        NotOurSession(state.tag(), state.count_text())) {
      break;
    }
    const platform::ProfileExpectation expected[2] = {
        {kSessionTagSection, kSessionTagKey, state.tag()},
        {section.Text(), kLinkCountKey, state.count_text()}};
    platform::ConditionalWrite w = platform::WriteProfileStringsIf(
        expected, 2, section.Text(), entries, 2, file.Text());
    if (w != platform::ConditionalWrite::kChanged) {
      return w == platform::ConditionalWrite::kWritten;
    }
  }
  verify_next_ = true;
  return false;
}

SessionData& SessionData::ReadItemText(const char* key, SmString* out) {
  out->Assign(nullptr);
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file, nullptr) == 0) return *this;
  SmString section = SectionSafeName(service_.Text());
  if (section.IsEmpty()) return *this;
  SmString length_key;
  if (!length_key.Format("%s_length", key)) return *this;
  // The keys come from one reading of the file, so a concurrent write is
  // seen whole or not at all, and the item is delivered only from a file
  // that is still this link's session.
  const platform::ProfileKey keys[4] = {{section.Text(), length_key.Text()},
                                        {section.Text(), key},
                                        {kSessionTagSection, kSessionTagKey},
                                        {section.Text(), kLinkCountKey}};
  char* values[4] = {nullptr, nullptr, nullptr, nullptr};
  uint32_t lengths[4] = {0, 0, 0, 0};
  uint32_t error = platform::kErrorSuccess;
  if (!platform::GetProfileValues(keys, 4, values, lengths, file.Text(),
                                  &error)) {
    NoteReadFailure(file.Text(), error);
  } else {
    int32_t len = static_cast<int32_t>(
        ParseProfileNumber(values[0] != nullptr ? values[0] : ""));
    if (OwnsLink() && NotOurSession(values[2], values[3])) {
      verify_next_ = true;
    } else if (len > 0 && values[1] != nullptr) {
      // A stored text longer than its recorded length is cut to it.
      if (lengths[1] > static_cast<uint32_t>(len)) values[1][len] = '\0';
      out->Adopt(values[1]);
      values[1] = nullptr;
    }
  }
  for (char* v : values) platform::Free(v);
  return *this;
}

}  // namespace zaridere
