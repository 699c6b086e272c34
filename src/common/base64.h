// Standard Base64 (RFC 4648, alphabet with "+" and "/", "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace pelto {

// The Base64 text of `bytes`, padded with "=" to a multiple of four.
std::string base64Encode(std::string_view bytes);

}  // namespace pelto
