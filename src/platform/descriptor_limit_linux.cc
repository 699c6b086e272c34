/*
 * Raises the soft open-file limit to the hard limit, or to the kernel's fs.nr_open ceiling when
 * the hard limit is unlimited, and reports the limits before and after.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/descriptor_limit.h"

namespace pelto::platform {

namespace {

// The kernel refuses a soft limit above fs.nr_open, also when the hard limit
// is unlimited.
rlim_t systemCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  // A missing or unreadable file, or a zero in it, falls back to 1,048,576.
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1024 * 1024;  // the kernel's default
}

}  // namespace

Result<DescriptorLimits> raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(std::string("read the open file limit: ") + std::strerror(errno));
  }
  DescriptorLimits limits;
  limits.applies = true;
  limits.softBefore = limit.rlim_cur;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? systemCeiling() : limit.rlim_max;
  // An unlimited soft limit, or one already at the target, is left alone, so the call never lowers
  // it; soft 1024 with hard 4096 becomes 4096.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Error(std::string("raise the open file limit to ") + std::to_string(target) + ": " +
                   std::strerror(errno));
    }
    limit = raised;
  }
  limits.soft = limit.rlim_cur;
  limits.hard = limit.rlim_max;
  return limits;
}

}  // namespace pelto::platform
