// The directory watcher routine of a "tail" entry with "new_file": announces
// the files created in its directory to the supervisor's main loop.
#pragma once

#include <chrono>
#include <string>

#include "common/channel.h"

namespace pelto {

// Records `path` in the process-wide set of announced files; false when it
// was there already. A path is announced at most once in the life of the
// process, by whichever watcher sees it first.
bool announceOnce(const std::string& path);

// Watches `dir` itself (not its subdirectories) until `quit` closes or the
// notifier ends, and sends the path of every file created in it on
// `newFiles`, once per path. Failures are logged; they end the watcher, or
// for a directory that cannot be watched leave it waiting for `quit` only.
// Never throws.
void watchDir(const std::string& dir, Channel<std::string>& newFiles, const Quit& quit);

}  // namespace pelto
