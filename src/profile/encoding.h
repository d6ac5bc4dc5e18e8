// SPDX-License-Identifier: MIT
// How the text of a profile file is encoded.
//
// Encodings. A file that starts with a UTF-8 or UTF-16 byte-order mark is
// read and written in that encoding. The model then works on its text in
// UTF-8 (UTF-16 units that pair with nothing kept as three-byte sequences,
// so that untouched lines come back exactly), and names and values pass to
// and from callers in 8-bit text. The model has no ANSI code page of
// its own: it converts with Windows-1252, where each of the 256 bytes stands
// for one character (the five bytes that 1252 leaves undefined for the C1
// control characters of the same number, as Windows does). A character
// outside that set reads as '?', one per UTF-16 unit; Windows may answer a
// similar letter instead where it has one ("best fit").
#ifndef ZARIDERE_PROFILE_ENCODING_H_
#define ZARIDERE_PROFILE_ENCODING_H_

#include <string>
#include <string_view>

namespace zaridere::profile {

enum class Encoding { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

// The encoding a file's bytes announce by their byte-order mark.
Encoding DetectEncoding(std::string_view bytes);
// The text of an encoded file in UTF-8 (see above); bytes that are not UTF-8
// in a UTF-8 file become U+FFFD, as the services read them.
std::string Decode(std::string_view bytes, Encoding encoding);
// The file bytes of a text: its byte-order mark, then the text encoded.
std::string Encode(std::string_view text, Encoding encoding);
// 8-bit text to UTF-8 and back (Windows-1252).
std::string AnsiToText(std::string_view ansi);
std::string TextToAnsi(std::string_view text);

}  // namespace zaridere::profile

#endif  // ZARIDERE_PROFILE_ENCODING_H_
