/*
 * Turns on SO_EXCLUSIVEADDRUSE for the SOCKET; the cast is needed because Winsock's setsockopt
 * takes a char pointer.
 */
#include <winsock2.h>

#include "platform/listen_socket.h"

namespace pelto::platform {

void exclusiveListenOptions(std::uintptr_t socket) {
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace pelto::platform
