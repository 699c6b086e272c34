// Windows programs run from the tests under Wine or Windows: a command line
// run to its end with its output captured and its exit code, every wait
// bounded. Windows only.
#pragma once

#ifdef _WIN32

#include <chrono>
#include <cstdint>
#include <string>

namespace pelto::testsupport {

struct WindowsRun {
  bool ended = false;  // false: killed at the deadline, or never started
  std::uint32_t exitCode = 0;
  std::string out;  // standard output and error together
};

// Runs `commandLine` (as CreateProcess reads it) with standard input from
// NUL, killing it if it has not ended within `timeout`.
WindowsRun runWindowsCommand(const std::string& commandLine,
                             std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace pelto::testsupport

#endif  // _WIN32
