// The system numbers the callers' conditions come from. Win32 and errno
// numbers overlap (ERROR_FILE_NOT_FOUND and ENOENT are both 2), so each host
// has its own table.
#include "platform/system_error.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>  // and through it windows.h, in the order it needs
#else
#include <cerrno>
#endif

namespace pelto::platform {
namespace {

TEST(SystemErrorTest, NumbersMapToTheConditionsCallersTest) {
  const struct {
    int number;
    ErrorCode want;
  } cases[] = {
#ifdef _WIN32
      {ERROR_FILE_NOT_FOUND, ErrorCode::kNotFound},
      {ERROR_PATH_NOT_FOUND, ErrorCode::kNotFound},
      {ERROR_ALREADY_EXISTS, ErrorCode::kAlreadyExists},
      {ERROR_FILE_EXISTS, ErrorCode::kAlreadyExists},
      {WSAETIMEDOUT, ErrorCode::kTimedOut},
      {WSAEWOULDBLOCK, ErrorCode::kTimedOut},
      {WSAECONNREFUSED, ErrorCode::kConnectionRefused},
      {WSAECONNRESET, ErrorCode::kConnectionReset},
      {WSAECONNABORTED, ErrorCode::kConnectionReset},
      {WSAESHUTDOWN, ErrorCode::kConnectionReset},
      {ERROR_ACCESS_DENIED, ErrorCode::kOther},
      {ERROR_INSUFFICIENT_BUFFER, ErrorCode::kOther},  // the event log's own concern
      {EEXIST, ErrorCode::kOther},                     // an errno number is no Win32 code
#else
      {ENOENT, ErrorCode::kNotFound},
      {ENOTDIR, ErrorCode::kNotFound},
      {EEXIST, ErrorCode::kAlreadyExists},
      {ETIMEDOUT, ErrorCode::kTimedOut},
      {EAGAIN, ErrorCode::kTimedOut},
      {EWOULDBLOCK, ErrorCode::kTimedOut},
      {ECONNREFUSED, ErrorCode::kConnectionRefused},
      {ECONNRESET, ErrorCode::kConnectionReset},
      {EPIPE, ErrorCode::kConnectionReset},
      {EACCES, ErrorCode::kOther},
      {EINTR, ErrorCode::kOther},
      {183, ErrorCode::kOther},  // Win32 ERROR_ALREADY_EXISTS is no errno number
#endif
      {0, ErrorCode::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorCodeOfSystem(c.number), c.want) << c.number;
  }
}

}  // namespace
}  // namespace pelto::platform
