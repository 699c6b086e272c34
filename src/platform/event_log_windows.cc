/*
 * Loads the Windows Event Log API's functions from wevtapi.dll at run time into an
 * EventLogFunctions table, and supplies the helpers around it: reading and setting the thread's
 * last error, turning an error code into text, and the local time zone's offset from UTC at a
 * given instant. loadEventLogFunctions fails as a whole when any one function is absent.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <ctime>
#include <string>

#include "platform/event_log.h"

namespace pelto::platform {

namespace {

// Every lookup is tried even after one fails; only the first missing name is kept for the error.
// The cast goes through void* to reach the function pointer type.
template <class Fn>
bool bind(HMODULE library, const char* name, Fn& slot, std::string& missing) {
  FARPROC address = GetProcAddress(library, name);
  if (address == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

Result<EventLogFunctions> loadEventLogFunctions() {
  // Only the system directory: a wevtapi.dll next to the executable or in
  // the working directory must never be picked up.
  HMODULE library = LoadLibraryExW(L"wevtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    return Error("cannot load wevtapi.dll from the system directory: " +
                 eventLogErrorText(GetLastError()));
  }
  // The library stays loaded for the life of the process.
  EventLogFunctions f;
  std::string missing;
  bind(library, "EvtCreateBookmark", f.EvtCreateBookmark, missing);
  bind(library, "EvtUpdateBookmark", f.EvtUpdateBookmark, missing);
  bind(library, "EvtRender", f.EvtRender, missing);
  bind(library, "EvtClose", f.EvtClose, missing);
  bind(library, "EvtCancel", f.EvtCancel, missing);
  bind(library, "EvtFormatMessage", f.EvtFormatMessage, missing);
  bind(library, "EvtCreateRenderContext", f.EvtCreateRenderContext, missing);
  bind(library, "EvtSubscribe", f.EvtSubscribe, missing);
  bind(library, "EvtQuery", f.EvtQuery, missing);
  bind(library, "EvtOpenPublisherMetadata", f.EvtOpenPublisherMetadata, missing);
  bind(library, "EvtNext", f.EvtNext, missing);
  bind(library, "EvtGetExtendedStatus", f.EvtGetExtendedStatus, missing);
  bind(library, "EvtOpenChannelEnum", f.EvtOpenChannelEnum, missing);
  bind(library, "EvtNextChannelPath", f.EvtNextChannelPath, missing);
  bind(library, "EvtOpenChannelConfig", f.EvtOpenChannelConfig, missing);
  bind(library, "EvtGetChannelConfigProperty", f.EvtGetChannelConfigProperty, missing);
  // All sixteen binds run before this check, so the error names the first absent function in the
  // order above.
  if (!missing.empty()) return Error("wevtapi.dll has no function " + missing);
  return f;
}

evt::Dword lastEventLogError() { return GetLastError(); }

void setLastEventLogError(evt::Dword code) { SetLastError(code); }

std::string eventLogErrorText(evt::Dword code) {
  char* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which LocalFree releases;
  // US English is asked for first.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&text),
      0, nullptr);
  if (length == 0 || text == nullptr) {
    // No English text installed: the user's language is still better than
    // a bare number.
    length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  }
  if (length == 0 || text == nullptr) return "system error " + std::to_string(code);
  std::string message(text, length);
  LocalFree(text);
  // System texts end with "\r\n"; trailing CR, LF and spaces are cut so the text can be embedded
  // in a longer message.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// The C runtime keeps localtime()'s result per thread, so the standard call
// is safe here.
int localUtcOffsetSeconds(std::int64_t unixSeconds) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds);
  const std::tm* local = std::localtime(&secs);
  // If localtime cannot convert the instant, UTC is assumed.
  if (local == nullptr) return 0;
  using namespace std::chrono;
  // Reads the local clock fields as though they were UTC; the gap from the real instant is the
  // offset, daylight saving included. Example: instant 0 in UTC+2 reads 1970-01-01 02:00:00, 7200
  // seconds as UTC, so 7200 - 0 = 7200.
  sys_days date = year{local->tm_year + 1900} / month{static_cast<unsigned>(local->tm_mon + 1)} /
                  day{static_cast<unsigned>(local->tm_mday)};
  seconds asIfUtc = date.time_since_epoch() + hours{local->tm_hour} + minutes{local->tm_min} +
                    seconds{local->tm_sec};
  return static_cast<int>(asIfUtc.count() - unixSeconds);
}

}  // namespace pelto::platform
