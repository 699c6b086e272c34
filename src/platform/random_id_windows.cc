#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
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

Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count == 0) return bytes;
  NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                    static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    return Error("random source: BCryptGenRandom failed with status " +
                 std::to_string(static_cast<unsigned long>(status)));
  }
  return bytes;
}

}  // namespace pelto::platform
