// The per-process limit of open files. Each followed file holds a
// descriptor, and the usual soft limit of 1,024 runs out on hosts with many
// logs, while the hard limit, which an unprivileged process may raise its
// soft limit to, is commonly far higher.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace pelto::platform {

struct DescriptorLimits {
  // False where the system has no such limit (Windows: handles are bounded
  // by memory only); the numbers are then 0.
  bool applies = false;
  std::uint64_t softBefore = 0;
  std::uint64_t soft = 0;  // after the raise
  std::uint64_t hard = 0;
};

// Raises the soft limit of open files to the hard limit (to the system's
// ceiling when the hard limit is unlimited). Fails when the limits cannot be
// read or set; the soft limit is then unchanged.
Result<DescriptorLimits> raiseDescriptorLimit();

}  // namespace pelto::platform
