/*
 * Converts the bytes of a followed file into UTF-8 by arithmetic, detects a file's encoding from
 * its head, and maps configured encoding names to TextEncoding values. appendAsUtf8 picks the
 * conversion for an encoding. The UTF-16 decoder and the Latin-1 path both hand each code point to
 * appendCodePoint, which emits one to four UTF-8 bytes; UTF-8 input is copied as it is.
 */
#include "common/text_encoding.h"

#include <cstdint>

namespace pelto {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::string& out, std::string_view bytes, bool littleEndian) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t units = bytes.size() / 2;
  // Builds code unit i from its two bytes in the chosen order: bytes 0x41 0x00 give 0x0041
  // little-endian and 0x4100 big-endian.
  auto unit = [&](std::size_t i) -> char16_t {
    const unsigned char a = p[2 * i], b = p[2 * i + 1];
    return static_cast<char16_t>(littleEndian ? (b << 8) | a : (a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0xD800 || u > 0xDFFF) {
      appendCodePoint(out, u);
    } else if (u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      appendCodePoint(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      appendCodePoint(out, kReplacement);
    }
  }
  // An odd trailing byte cannot form a unit, so it is replaced rather than silently dropped.
  if (bytes.size() % 2 != 0) appendCodePoint(out, kReplacement);
}

}  // namespace

void appendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<TextEncoding> textEncodingNamed(std::string_view name) {
  if (name == "auto") return TextEncoding::kAuto;
  if (name == "utf-8") return TextEncoding::kUtf8;
  if (name == "utf-16le") return TextEncoding::kUtf16Le;
  if (name == "utf-16be") return TextEncoding::kUtf16Be;
  if (name == "latin1") return TextEncoding::kLatin1;
  return std::nullopt;
}

ByteOrderMark byteOrderMark(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) return {TextEncoding::kUtf8, 3};
  if (head.starts_with("\xFF\xFE")) return {TextEncoding::kUtf16Le, 2};
  if (head.starts_with("\xFE\xFF")) return {TextEncoding::kUtf16Be, 2};
  if (head.size() >= 2) {
    const auto ascii = [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; };
    // Only the first two bytes decide here, and no mark bytes are to be skipped: 'A' in UTF-16LE
    // is 41 00.
    if (ascii(head[0]) && head[1] == '\0') return {TextEncoding::kUtf16Le, 0};
    if (head[0] == '\0' && ascii(head[1])) return {TextEncoding::kUtf16Be, 0};
  }
  return {TextEncoding::kUtf8, 0};
}

std::size_t lineFeedBytes(TextEncoding encoding) {
  return encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be ? 2 : 1;
}

void appendAsUtf8(std::string& out, std::string_view bytes, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf16Le:
      appendUtf16(out, bytes, true);
      return;
    case TextEncoding::kUtf16Be:
      appendUtf16(out, bytes, false);
      return;
    case TextEncoding::kLatin1:
      // Each Latin-1 byte is its own code point, so the output takes one or two bytes per input
      // byte; reserving the input size covers the all-ASCII case.
      out.reserve(out.size() + bytes.size());
      for (unsigned char c : bytes) appendCodePoint(out, c);
      return;
    case TextEncoding::kAuto:
    case TextEncoding::kUtf8:
      // kAuto takes the UTF-8 path, and the bytes are not checked for valid UTF-8.
      out.append(bytes);
      return;
  }
}

}  // namespace pelto
