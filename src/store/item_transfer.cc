// SPDX-License-Identifier: MIT
// Item transfer: an item is stored as the base64 text of its packed
// container, under its normalised name in the service's section.
#include <atomic>
#include <cstring>
#include <utility>

#include "codec/base64.h"
#include "codec/packed_payload.h"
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
  bool stored = WriteItemText(key.Text(), text);
  platform::Free(text);
  if (!stored) verify_next_ = true;
  return stored;
}

bool SessionData::ReadItem(DataBuffer* out) {
  if (!IsConnected() || item_.IsEmpty()) return false;
  SmString key = ItemKey(item_.Text());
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
  DataBuffer decoded{};
  if (DecodeBase64Text(text.Text(), &decoded) != 0) return false;
  DataBuffer unpacked{};
  bool delivered = false;
  if (UnpackPayload(&decoded, &unpacked) == 0) {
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

}  // namespace zaridere
