/*
 * Turns on SO_REUSEADDR for the given descriptor, passing an int flag of 1.
 */
#include <sys/socket.h>

#include "platform/listen_socket.h"

namespace pelto::platform {

void exclusiveListenOptions(std::uintptr_t socket) {
  int yes = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace pelto::platform
