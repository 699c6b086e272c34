#include <time.h>

#include "platform/local_time.h"

namespace pelto::platform {

std::string formatRfc1123Local(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  time_t secs = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) {
    // Out of the C library's range: UTC still names the right instant.
    gmtime_r(&secs, &local);
    return formatRfc1123(local, "UTC");
  }
  // tm_zone is owned by the C library and stays valid until the zone changes.
  return formatRfc1123(local, local.tm_zone != nullptr ? local.tm_zone : "");
}

}  // namespace pelto::platform
