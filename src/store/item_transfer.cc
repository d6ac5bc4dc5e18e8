// Item transfer: an item is stored as the base64 text of its packed
// container, under its normalised name in the service's section.
#include <utility>

#include "codec/base64.h"
#include "codec/packed_payload.h"
#include "store/names.h"
#include "store/session_data.h"

namespace zaridere {

namespace {
constexpr char kLastSelected[] = "lastselected";
}  // namespace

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
  DataBuffer decoded{};
  if (DecodeBase64Text(text.Text(), &decoded) != 0) return false;
  DataBuffer unpacked{};
  bool delivered = false;
  if (UnpackPayload(&decoded, &unpacked) == 0) {
    if (unpacked.length > 0) {
      *out = unpacked;
      delivered = true;
    } else {
      platform::Free(unpacked.bytes);
    }
  }
  platform::Free(decoded.bytes);
  return delivered;
}

}  // namespace zaridere
