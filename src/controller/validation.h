// The "validate" action: the configuration loaded and compiled as the
// service loads it, and what the service would do with it reported as plain
// lines, without running it and without writing anything: no backup copy,
// no position or bookmark file, no lock, no agent log file, no debug file.
//
// The report, one fact per line, each input and output named by its place
// in the file (from 1), its type and its tag:
//   validate: configuration <path>, base directory <dir>
//   input 1 (tail "app"): directory /var/log/app: 2 files match: a.log, b.log
//   input 1 (tail "app"): new files in /var/log/app are followed
//   input 1 (tail "app"): ships to output 1
//   input 2 (winevt "sec"): channel Security: exists
//   output 1 (fluentd ".*"): collector 127.0.0.1:24224 (tls, shared key): reachable
//   output 1 (fluentd ".*"): collector 10.0.0.2:24224 (tls, shared key) (standby): reachable
//   output 2 (file "app"): debug file /base/debug_directory/out.txt
//   validate: ok
// A problem the service would log as an error, or end on, is a line
// starting "error: " with the text the service would log; one it would
// only warn about starts "warning: ". The last line is "validate: ok" or
// "validate: failed, <n> error(s); first: <the first error's line without
// its "error: ">".
// Secrets (the shared key, the password, the TLS key) never appear.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace pelto {

struct ValidationSettings {
  std::string baseDirectory;      // absolute, as the service gets it
  std::string configurationPath;  // as given: a relative one is taken from the base directory
  // For each collector: connecting, TLS and the shared-key handshake each.
  std::chrono::milliseconds collectorDeadline{5'000};
};

// Writes the report through `sayLine` (one line per call, without its line
// feed) and answers whether the service would run with the configuration:
// false when the file cannot be loaded, a pattern does not compile, an
// input's directory or channel cannot be read, or a collector does not
// acknowledge a message without records sent as the service sends its
// messages (after TLS and the handshake where configured). Makes the base directory the working
// directory when it exists, as the service does.
bool validateConfiguration(const ValidationSettings& settings,
                           const std::function<void(std::string_view line)>& sayLine);

}  // namespace pelto
