#include <uuid/uuid.h>

#include "platform/random_id.h"

namespace pelto::platform {

Result<std::string> randomUuid() {
  // libuuid draws the bits from the kernel's random pool (getrandom).
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text);
}

}  // namespace pelto::platform
