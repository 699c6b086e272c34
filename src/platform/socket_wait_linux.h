// Waiting on one socket descriptor with a deadline, as the plain and the TLS
// connections of Linux both do. Included by Linux implementation files only.
#pragma once

#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>

namespace pelto::platform::linux_socket {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` as poll takes them: 0 when past.
inline int remainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for `events` on one descriptor until `deadline`: the events seen, 0
// on time-out, -1 with errno on failure.
inline int pollOne(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remainingMillis(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return p.revents;
  }
}

// Bytes the socket has not yet sent, or -1.
inline int bytesQueued(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

}  // namespace pelto::platform::linux_socket
