// The process's standard output and error streams.
#pragma once

namespace pelto::platform {

// Lets standard output and standard error write their bytes unchanged, so
// that the agent's texts end their lines with a line feed alone whether they
// go to a console, a pipe or a file. Windows would otherwise write each line
// feed as a carriage return and a line feed; elsewhere there is nothing to do.
// Call before anything is written.
void useUnchangedConsoleBytes();

}  // namespace pelto::platform
