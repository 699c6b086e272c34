/*
 * Linux random sources: libuuid produces the UUID text, and getrandom is called repeatedly until
 * the requested number of bytes is filled.
 */
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>

#include "platform/random_id.h"

namespace pelto::platform {

Result<std::string> randomUuid() {
  // libuuid draws the bits from the kernel's random pool (getrandom).
  uuid_t uuid;
  uuid_generate_random(uuid);
  // Holds the 36 text characters plus the terminating null that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text);
}

Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the remainder and
  // retries after EINTR. A count of 0 skips the loop and returns an empty string.
  while (filled < count) {
    ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("random source: getrandom failed", ErrorCode::kOther, errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace pelto::platform
