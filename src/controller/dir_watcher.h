// The directory watcher routine of a "tail" entry with "new_file": announces
// the files created in its directory to the supervisor's main loop.
#pragma once

#include <chrono>
#include <string>

#include "base/channel.h"

namespace pelto {

// Watches `dir` itself (not its subdirectories) until `quit` closes or the
// notifier ends, and sends the path of every file created in it on
// `newFiles`. A path may be announced more than once (a file deleted and
// created again, or a directory that comes back); the supervisor starts
// nothing for a path it follows already. While `dir` cannot be watched
// (missing at start, or deleted or moved away later) the watcher looks for
// it every `reappearPoll`, and once it is there again watches it and
// announces every file already in it: none can have been seen. Failures are
// logged. Never throws.
void watchDir(const std::string& dir, Channel<std::string>& newFiles, const Quit& quit,
              std::chrono::milliseconds reappearPoll = std::chrono::seconds(2));

}  // namespace pelto
