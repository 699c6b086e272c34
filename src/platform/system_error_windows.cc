#include <winsock2.h>  // and through it windows.h, in the order it needs

#include "platform/system_error.h"

namespace pelto::platform {

ErrorCode errorCodeOfSystem(int systemCode) {
  switch (systemCode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorCode::kNotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorCode::kAlreadyExists;
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:  // a non-blocking call that found nothing to do yet
      return ErrorCode::kTimedOut;
    case WSAECONNREFUSED:
      return ErrorCode::kConnectionRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
      return ErrorCode::kConnectionReset;
    default:
      return ErrorCode::kOther;
  }
}

}  // namespace pelto::platform
