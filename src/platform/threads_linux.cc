/*
 * Blocks SIGTERM and SIGINT in the calling thread only, leaving them to other threads.
 */
#include <signal.h>

#include "platform/threads.h"

namespace pelto::platform {

void keepStopSignalsAway() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace pelto::platform
