// The encodings a followed text file may be in, and their conversion to the
// UTF-8 that records carry.
//
// UTF-16 and Latin-1 map to Unicode by arithmetic alone, the same on every
// platform, so no converter of the system's is needed (the one Linux has,
// iconv, is not on Windows).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelto {

enum class TextEncoding {
  kAuto,  // by the byte-order mark at the file's head (see byteOrderMark)
  kUtf8,
  kUtf16Le,
  kUtf16Be,
  kLatin1,
};

// "auto", "utf-8", "utf-16le", "utf-16be", "latin1"; nullopt for any other.
std::optional<TextEncoding> textEncodingNamed(std::string_view name);

struct ByteOrderMark {
  TextEncoding encoding;
  std::size_t bytes;  // how long the mark is; 0 when there is none
};

// The mark `head` (a file's first bytes, at least 3 when the file has them)
// begins with: UTF-8 (EF BB BF), UTF-16LE (FF FE), UTF-16BE (FE FF). Without
// a mark, a head that begins with a character of ASCII in UTF-16 (a byte
// other than zero, then a zero byte: little-endian; the other way round:
// big-endian) is UTF-16 with 0 bytes of mark: Windows programs write UTF-16
// without a mark (cmd /u does), and text in UTF-8 holds no zero bytes.
// Otherwise UTF-8 and 0 bytes.
ByteOrderMark byteOrderMark(std::string_view head);

// The bytes a line ends with in `encoding`: "\n" in one or two bytes.
std::size_t lineFeedBytes(TextEncoding encoding);

// Appends `bytes` in `encoding` (not kAuto) to `out` as UTF-8. Invalid
// sequences (an unpaired surrogate, an odd last byte) become U+FFFD; UTF-8
// passes as it is.
void appendAsUtf8(std::string& out, std::string_view bytes, TextEncoding encoding);

// Appends the UTF-8 form of the code point `c`, which must be one: at most
// 0x10FFFF and no surrogate.
void appendCodePoint(std::string& out, char32_t c);

}  // namespace pelto
