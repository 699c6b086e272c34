#include "platform/local_time.h"

#include <cstdio>

namespace pelto::platform {

std::string formatRfc1123(const std::tm& local, std::string_view zone) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = local.tm_wday >= 0 && local.tm_wday < 7 ? kDays[local.tm_wday] : "???";
  const char* month = local.tm_mon >= 0 && local.tm_mon < 12 ? kMonths[local.tm_mon] : "???";
  char buffer[64];
  int n =
      std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d ", day, local.tm_mday,
                    month, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  out.append(zone);
  return out;
}

}  // namespace pelto::platform
