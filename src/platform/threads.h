// Thread set-up that differs between platforms.
#pragma once

namespace pelto::platform {

// Keeps the process's stop signals away from a background thread, so that
// they reach the thread that waits for them (the service wrapper) even when
// this thread was started before that wait began. No-op on Windows, where a
// stop arrives as a service control, not a signal.
void keepStopSignalsAway();

}  // namespace pelto::platform
