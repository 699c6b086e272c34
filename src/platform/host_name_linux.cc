/*
 * Asks gethostname for the name in a zeroed buffer one byte larger than it may fill, so the copy
 * always ends in a terminator.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/host_name.h"

namespace pelto::platform {

Result<std::string> hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    return Error("host name: gethostname failed", ErrorCode::kOther, errno);
  }
  std::string result(name);
  if (result.empty()) return Error("host name: the host has no name");
  return result;
}

}  // namespace pelto::platform
