// Local wall-clock time for texts that people read (the agent log's entries).
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace pelto::platform {

// `t` in the local time zone, RFC 1123 style, seconds truncated:
// "Mon, 29 Jan 2024 17:09:12 CET". Day names and month names are English
// whatever the locale.
std::string formatRfc1123Local(std::chrono::system_clock::time_point t);

// The layout above for a broken-down time and a zone abbreviation; shared by
// the platform implementations.
std::string formatRfc1123(const std::tm& local, std::string_view zone);

// The usual abbreviation of a Windows time zone, found by its registry key
// name ("W. Europe Standard Time"), which unlike the display names is never
// translated; `daylight` picks the summer form. Zones that have no widely
// used abbreviation, and unknown keys, get the numeric offset from UTC:
// "+0100", "-0330". Pure, so that it is tested on every platform.
std::string windowsZoneAbbreviation(std::string_view zoneKey, bool daylight, int utcOffsetMinutes);

}  // namespace pelto::platform
