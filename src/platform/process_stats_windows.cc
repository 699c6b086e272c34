/*
 * Gathers the process's figures from three Windows calls in turn: memory counters, handle count
 * and process times. The first call that fails returns its GetLastError code. Only when all three
 * succeed are the four fields filled at once.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "platform/process_stats.h"

namespace pelto::platform {

Result<ProcessStats> processStats() {
  PROCESS_MEMORY_COUNTERS memory{};
  // cb has to carry the structure size, which is also passed as the call's last argument.
  memory.cb = sizeof memory;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
    return Error("GetProcessMemoryInfo failed", ErrorCode::kOther,
                 static_cast<int>(GetLastError()));
  }
  DWORD handles = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) {
    return Error("GetProcessHandleCount failed", ErrorCode::kOther,
                 static_cast<int>(GetLastError()));
  }
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    return Error("GetProcessTimes failed", ErrorCode::kOther, static_cast<int>(GetLastError()));
  }
  // FILETIME counts 100 ns intervals; a point in time counts from 1601.
  const auto ticks = [](const FILETIME& t) {
    // Joins the high and low 32-bit halves into one 64-bit count of 100 ns intervals before
    // converting it to a double.
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  constexpr double kEpochFrom1601Seconds = 11644473600.0;
  // Dividing by 1e7 turns ticks into seconds: kernel plus user of 25,000,000 ticks gives 2.5 s.
  // Creation divided the same way counts seconds from 1601, and subtracting the constant moves
  // that to the Unix epoch.
  return ProcessStats{static_cast<std::uint64_t>(memory.WorkingSetSize),
                      static_cast<std::uint64_t>(handles), (ticks(kernel) + ticks(user)) / 1e7,
                      ticks(creation) / 1e7 - kEpochFrom1601Seconds};
}

}  // namespace pelto::platform
