// Item transfer: an item is stored as the base64 text of its packed
// container, under its normalised name in the service's section.
#include <cstring>
#include <utility>

#include "codec/base64.h"
#include "codec/packed_payload.h"
#include "store/names.h"
#include "store/session_data.h"

namespace zaridere {

namespace {
constexpr char kLastSelected[] = "lastselected";
// Larger items are decoded afresh each time rather than kept twice.
constexpr size_t kMemoLimit = 64 * 1024;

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
  memo_key_.Assign(nullptr);
  memo_text_.Assign(nullptr);
  platform::Free(memo_bytes_.bytes);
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
  DataBuffer packed{};
  if (PackPayload(in, &packed) != 0) return false;
  char* text = EncodeBase64(&packed);
  platform::Free(packed.bytes);
  if (text == nullptr) return false;
  SmString key = ItemKey(item_.Text());
  bool stored = WriteItemText(key.Text(), text);
  platform::Free(text);
  return stored;
}

bool SessionData::ReadItem(DataBuffer* out) {
  if (!IsConnected() || item_.IsEmpty()) return false;
  SmString key = ItemKey(item_.Text());
  SmString text;
  ReadItemText(key.Text(), &text);
  if (text.IsEmpty()) return false;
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
      // The budget holds for the decoded bytes too: a short text may
      // declare a large item, and that is never kept twice.
      if (text.Length() <= kMemoLimit &&
          static_cast<size_t>(unpacked.length) <= kMemoLimit &&
          CopyBuffer(unpacked, &memo_bytes_)) {
        memo_key_ = std::move(key);
        memo_text_ = std::move(text);
      }
    } else {
      platform::Free(unpacked.bytes);
    }
  }
  platform::Free(decoded.bytes);
  return delivered;
}

}  // namespace zaridere
