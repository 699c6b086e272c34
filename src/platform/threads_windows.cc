/*
 * Windows has no stop signals to block, so the hook does nothing.
 */
#include "platform/threads.h"

namespace pelto::platform {

// Stops arrive as service controls here, so no thread mask needs changing.
void keepStopSignalsAway() {}

}  // namespace pelto::platform
