/*
 * Linux writes line feeds unchanged already, so there is nothing to set.
 */
#include "platform/console.h"

namespace pelto::platform {

void useUnchangedConsoleBytes() {}

}  // namespace pelto::platform
