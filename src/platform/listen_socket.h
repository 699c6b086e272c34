// Options of a socket that listens for connections.
#pragma once

#include <cstdint>

namespace pelto::platform {

// Makes `socket` (a descriptor on Linux, a SOCKET on Windows) refuse a port
// another socket listens on, whatever options that one has: Linux sets
// SO_REUSEADDR alone (a restart need not wait for the old connections to
// time out), Windows SO_EXCLUSIVEADDRUSE.
void exclusiveListenOptions(std::uintptr_t socket);

}  // namespace pelto::platform
