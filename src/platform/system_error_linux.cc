#include <cerrno>

#include "platform/system_error.h"

namespace pelto::platform {

ErrorCode errorCodeOfSystem(int systemCode) {
  switch (systemCode) {
    case ENOENT:
    case ENOTDIR:  // a file on the way where a directory should be
      return ErrorCode::kNotFound;
    case EEXIST:
      return ErrorCode::kAlreadyExists;
    case ETIMEDOUT:
    case EAGAIN:  // a non-blocking call that found nothing to do yet
      return ErrorCode::kTimedOut;
    case ECONNREFUSED:
      return ErrorCode::kConnectionRefused;
    case ECONNRESET:
    case EPIPE:
      return ErrorCode::kConnectionReset;
    default:
      return ErrorCode::kOther;
  }
}

}  // namespace pelto::platform
