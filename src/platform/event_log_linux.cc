#include <time.h>

#include <string>

#include "platform/event_log.h"
#include "platform/event_log_standin.h"

namespace pelto::platform {

namespace {

// A plain value: thread_local objects with destructors are not used.
thread_local evt::Dword tLastError = 0;

}  // namespace

// On Linux the stand-in is the event log.
Result<EventLogFunctions> loadEventLogFunctions() { return standInEventLogFunctions(); }

// Each thread reads only the code it set itself; a thread that never set one reads 0.
evt::Dword lastEventLogError() { return tLastError; }

void setLastEventLogError(evt::Dword code) { tLastError = code; }

std::string eventLogErrorText(evt::Dword code) {
  // The codes the stand-in sets, with the texts Windows gives them.
  struct NamedCode {
    evt::Dword code;
    const char* text;
  };
  static constexpr NamedCode kTexts[] = {
      {2, "The system cannot find the file specified."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {30, "The system cannot read from the specified device."},
      {87, "The parameter is incorrect."},
      {120, "This function is not supported on this system."},
      {122, "The data area passed to a system call is too small."},
      {259, "No more data is available."},
      {1168, "Element not found."},
      {15001, "The specified query is invalid."},
      {15007, "The specified channel could not be found."},
      {15011,
       "The query result is stale or invalid and must be recreated. This may be due to the log "
       "being cleared or rolling over after the query result was created."},
      {15012, "The query result is currently at an invalid position."},
      {15027,
       "The message resource is present but the message was not found in the message "
       "table."},
      {15028, "The message ID for the desired message could not be found."},
  };
  // Linear search of the table: a code not in it, such as 42, yields "system error 42".
  for (const NamedCode& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  return "system error " + std::to_string(code);
}

int localUtcOffsetSeconds(std::int64_t unixSeconds) {
  time_t secs = static_cast<time_t>(unixSeconds);
  struct tm local {};
  // If localtime_r fails, the offset falls back to 0, as if local time were UTC.
  if (localtime_r(&secs, &local) == nullptr) return 0;
  // tm_gmtoff is already seconds east of UTC: at UTC+2 it holds 7200.
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace pelto::platform
