#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console.h"

namespace pelto::platform {

// A console shows a bare line feed as a new line too, so nothing is lost
// there.
void useUnchangedConsoleBytes() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace pelto::platform
