// SHA-512 digests: what the shared-key handshake with a collector proves
// knowledge of the key with. OpenSSL's libcrypto computes them on Linux,
// the system's CNG on Windows.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::platform {

// The 64 bytes of the SHA-512 digest of `data`. Fails only when the system's
// implementation cannot be used.
Result<std::string> sha512(std::string_view data);

}  // namespace pelto::platform
