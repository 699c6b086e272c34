// The directory watcher routine of a "tail" entry with "new_file": announces
// the files created in its directory to the supervisor's main loop.
#pragma once

#include <chrono>
#include <string>

#include "base/channel.h"
#include "platform/dir_notifier.h"

namespace pelto {

// Watches `dir` itself (not its subdirectories) until `quit` closes or the
// notifier ends, and sends the path of every file created in it on
// `newFiles`. A path noticed several times before its turn comes is
// announced once; it may be announced again later (a file deleted and
// created again, or a directory that comes back); the supervisor starts
// nothing for a path it follows already. When notices were lost (a burst
// larger than the queues hold) the watcher logs it once at info level and
// announces every file in `dir`: none is missed. While `dir` cannot be watched
// (missing at start, or deleted or moved away later) the watcher looks for
// it every `reappearPoll`, and once it is there again watches it and
// announces every file already in it: none can have been seen. Failures are
// logged. Never throws.
void watchDir(const std::string& dir, Channel<std::string>& newFiles, const Quit& quit,
              std::chrono::milliseconds reappearPoll = std::chrono::seconds(2));

// watchDir on the caller's notifier, which it does not close: the caller
// owns it. For notifiers other than the system's (tests feed their own).
void watchDirWith(const std::string& dir, platform::DirNotifier& notifier,
                  Channel<std::string>& newFiles, const Quit& quit,
                  std::chrono::milliseconds reappearPoll);

}  // namespace pelto
