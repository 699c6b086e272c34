#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <ctime>

#include "platform/local_time.h"

namespace pelto::platform {

namespace {

// Minutes east of UTC at the instant `secs` whose local time is `local`.
int utcOffsetMinutes(const std::tm& local, std::time_t secs) {
  using namespace std::chrono;
  sys_days date = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                  day{static_cast<unsigned>(local.tm_mday)};
  seconds asIfUtc = date.time_since_epoch() + hours{local.tm_hour} + minutes{local.tm_min} +
                    seconds{local.tm_sec};
  return static_cast<int>(duration_cast<minutes>(asIfUtc - seconds{secs}).count());
}

// The C runtime's %Z is the zone's display name ("W. Europe Standard Time",
// translated on a localised system), so the zone is named through its
// registry key instead.
std::string zoneName(const std::tm& local, std::time_t secs) {
  int offset = utcOffsetMinutes(local, secs);
  // With TZ set the C runtime follows it rather than the system's zone. Its
  // %Z then repeats what TZ says, but not every runtime reads the name back
  // whole ("CE" for "CET" under Wine), while the offset is always right.
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && *tz != '\0') return windowsZoneAbbreviation("", false, offset);
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) {
    return windowsZoneAbbreviation("", false, offset);
  }
  // Key names are plain ASCII.
  std::string key;
  for (const wchar_t* c = info.TimeZoneKeyName; *c != L'\0'; ++c) {
    key += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  return windowsZoneAbbreviation(key, local.tm_isdst > 0, offset);
}

}  // namespace

// The C runtime keeps localtime()'s result per thread, so the standard call is
// safe here.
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
  return formatRfc1123(copy, zoneName(copy, secs));
}

}  // namespace pelto::platform
