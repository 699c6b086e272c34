// The condition behind an operating system's error number, for the callers
// that must tell failures apart. The number itself stays in the Error as
// systemCode(), for the message.
#pragma once

#include "base/error.h"

namespace pelto::platform {

// `systemCode` is an errno value on Linux, a Win32 or Winsock error code on
// Windows. ErrorCode::kOther for a number no caller tests.
ErrorCode errorCodeOfSystem(int systemCode);

}  // namespace pelto::platform
