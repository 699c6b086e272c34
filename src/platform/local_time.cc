/*
 * Builds the RFC 1123 text of a broken-down time and picks a zone abbreviation for Windows zone
 * keys. formatRfc1123 writes English day and month names from fixed tables and appends the zone as
 * given. windowsZoneAbbreviation looks the key up in a table and falls back to a signed
 * hours-and-minutes offset.
 */
#include "platform/local_time.h"

#include <cstdio>
#include <cstdlib>

namespace pelto::platform {

std::string formatRfc1123(const std::tm& local, std::string_view zone) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = local.tm_wday >= 0 && local.tm_wday < 7 ? kDays[local.tm_wday] : "???";
  const char* month = local.tm_mon >= 0 && local.tm_mon < 12 ? kMonths[local.tm_mon] : "???";
  char buffer[64];
  // The trailing space separates the time from the zone appended after it; an empty zone leaves
  // that space at the end.
  int n =
      std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d ", day, local.tm_mday,
                    month, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  // A negative snprintf result, which signals an encoding error, becomes an empty prefix.
  std::string out(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  out.append(zone);
  return out;
}

namespace {

// One row of the lookup table: a Windows registry zone key with its abbreviations for standard and
// daylight time.
struct ZoneAbbreviations {
  std::string_view key;
  std::string_view standard;
  std::string_view daylight;
};

// The zones operators are most likely to run in, with the abbreviations the
// IANA database uses for their main city. Zones whose IANA entry is itself
// numeric ("+03" for Istanbul) are left to the numeric form.
constexpr ZoneAbbreviations kWindowsZones[] = {
    {"UTC", "UTC", "UTC"},
    {"GMT Standard Time", "GMT", "BST"},
    {"Greenwich Standard Time", "GMT", "GMT"},
    {"W. Europe Standard Time", "CET", "CEST"},
    {"Central Europe Standard Time", "CET", "CEST"},
    {"Central European Standard Time", "CET", "CEST"},
    {"Romance Standard Time", "CET", "CEST"},
    {"W. Central Africa Standard Time", "WAT", "WAT"},
    {"E. Europe Standard Time", "EET", "EEST"},
    {"FLE Standard Time", "EET", "EEST"},
    {"GTB Standard Time", "EET", "EEST"},
    {"Egypt Standard Time", "EET", "EEST"},
    {"Kaliningrad Standard Time", "EET", "EET"},
    {"South Africa Standard Time", "SAST", "SAST"},
    {"Israel Standard Time", "IST", "IDT"},
    {"E. Africa Standard Time", "EAT", "EAT"},
    {"Russian Standard Time", "MSK", "MSK"},
    {"Pakistan Standard Time", "PKT", "PKT"},
    {"India Standard Time", "IST", "IST"},
    {"China Standard Time", "CST", "CST"},
    {"Taipei Standard Time", "CST", "CST"},
    {"Tokyo Standard Time", "JST", "JST"},
    {"Korea Standard Time", "KST", "KST"},
    {"W. Australia Standard Time", "AWST", "AWST"},
    {"Cen. Australia Standard Time", "ACST", "ACDT"},
    {"AUS Central Standard Time", "ACST", "ACST"},
    {"AUS Eastern Standard Time", "AEST", "AEDT"},
    {"E. Australia Standard Time", "AEST", "AEST"},
    {"Tasmania Standard Time", "AEST", "AEDT"},
    {"New Zealand Standard Time", "NZST", "NZDT"},
    {"Hawaiian Standard Time", "HST", "HST"},
    {"Alaskan Standard Time", "AKST", "AKDT"},
    {"Pacific Standard Time", "PST", "PDT"},
    {"US Mountain Standard Time", "MST", "MST"},
    {"Mountain Standard Time", "MST", "MDT"},
    {"Central Standard Time", "CST", "CDT"},
    {"Canada Central Standard Time", "CST", "CST"},
    {"Central America Standard Time", "CST", "CST"},
    {"Eastern Standard Time", "EST", "EDT"},
    {"US Eastern Standard Time", "EST", "EDT"},
    {"Atlantic Standard Time", "AST", "ADT"},
    {"Newfoundland Standard Time", "NST", "NDT"},
};

}  // namespace

std::string windowsZoneAbbreviation(std::string_view zoneKey, bool daylight, int utcOffsetMinutes) {
  // Keys are matched exactly and the first matching row wins, scanning the table in order.
  for (const ZoneAbbreviations& zone : kWindowsZones) {
    if (zone.key == zoneKey) return std::string(daylight ? zone.daylight : zone.standard);
  }
  // With no matching row, the offset is written as a sign, two-digit hours and two-digit minutes:
  // 330 gives "+0530", -300 gives "-0500", and 0 gives "+0000".
  int magnitude = std::abs(utcOffsetMinutes);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%c%02d%02d", utcOffsetMinutes < 0 ? '-' : '+',
                magnitude / 60 % 100, magnitude % 60);
  return buffer;
}

}  // namespace pelto::platform
