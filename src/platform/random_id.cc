/*
 * Turns 16 bytes of any origin into canonical UUID text, first forcing the version and variant
 * bits so that the result always reads as version 4.
 */
#include "platform/random_id.h"

namespace pelto::platform {

std::string formatUuidV4(std::array<std::uint8_t, 16> bytes) {
  // High nibble becomes 4, for example 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Top two bits become 10, for example 0xff becomes 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the digit groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace pelto::platform
