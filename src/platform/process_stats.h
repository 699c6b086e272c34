// What the agent's own process uses, for its metrics.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace pelto::platform {

struct ProcessStats {
  std::uint64_t residentBytes = 0;  // Linux: resident set; Windows: working set
  // Linux: open file descriptors; Windows: open handles of every kind.
  std::uint64_t openDescriptors = 0;
  double cpuSeconds = 0;  // user and system time spent so far
  // When the process started, in seconds since the Unix epoch.
  double startTimeSeconds = 0;
};

// The figures now. Linux reads /proc and getrusage; Windows asks the
// process API.
Result<ProcessStats> processStats();

}  // namespace pelto::platform
