#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it builds on.
#include <rpc.h>

#include <string>

#include "platform/random_id.h"

namespace pelto::platform {

Result<std::string> randomUuid() {
  // A version 4 UUID from the system's random number generator.
  UUID uuid;
  const RPC_STATUS status = UuidCreate(&uuid);
  if (status != RPC_S_OK) {
    return Error("random source: UuidCreate failed with status " + std::to_string(status));
  }
  // Laid out in the byte order of the text form, where the generator put
  // the version and variant bits.
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(uuid.Data1 >> (24 - 8 * i));
  for (int i = 0; i < 2; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(uuid.Data2 >> (8 - 8 * i));
    bytes[6 + i] = static_cast<std::uint8_t>(uuid.Data3 >> (8 - 8 * i));
  }
  for (int i = 0; i < 8; ++i) bytes[8 + i] = uuid.Data4[i];
  return formatUuidV4(bytes);
}

}  // namespace pelto::platform
