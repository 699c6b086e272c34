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
  return ProcessStats{static_cast<std::uint64_t>(memory.WorkingSetSize),
                      static_cast<std::uint64_t>(handles)};
}

}  // namespace pelto::platform
