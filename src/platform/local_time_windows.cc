#include <ctime>

#include "platform/local_time.h"

namespace pelto::platform {

// The C runtime keeps localtime()'s result per thread, so the standard call is
// safe here. Its %Z is the zone's Windows name ("W. Europe Standard Time",
// possibly localised), not an abbreviation such as "CET".
// TODO: map the Windows zone names to their usual abbreviations.
std::string formatRfc1123Local(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(seconds);
  const std::tm* local = std::localtime(&secs);
  if (local == nullptr) {
    const std::tm* utc = std::gmtime(&secs);
    if (utc == nullptr) return std::string();
    return formatRfc1123(*utc, "UTC");
  }
  std::tm copy = *local;
  char zone[128];
  std::size_t n = std::strftime(zone, sizeof zone, "%Z", &copy);
  return formatRfc1123(copy, std::string_view(zone, n));
}

}  // namespace pelto::platform
