// Random identifiers, such as the id a routine is registered under, and
// random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pelto::platform {

// A random (version 4) UUID in its canonical text form: 36 characters,
// lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 separated by
// "-". libuuid makes it on Linux, the system's generator on Windows.
Result<std::string> randomUuid();

// The canonical text of a version 4 UUID made of `bytes` (the Windows
// generator gives a structure, not text): the version and
// variant bits are set over whatever `bytes` holds there.
std::string formatUuidV4(std::array<std::uint8_t, 16> bytes);

// `count` bytes from the system's cryptographic random source (getrandom on
// Linux, BCryptGenRandom on Windows), such as the salt of a handshake.
Result<std::string> randomBytes(std::size_t count);

}  // namespace pelto::platform
