// The directory walk that finds the files of a "tail" or "csv" entry.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace pelto {

struct WalkEntry {
  std::string name;  // the last element of the path
  bool isDirectory = false;
};

enum class WalkAction { kContinue, kSkip };

// Called once per entry with its path, the entry and, when the entry could
// not be read, the error. A directory is visited before it is listed, so a
// skipped one is never opened; one that is entered but cannot be listed is
// visited a second time, with the error, and not entered. Skipping a
// directory leaves its contents unvisited; skipping the walk's own directory
// ends the walk. Skipping a file changes nothing.
using WalkVisit =
    std::function<WalkAction(const std::string& path, const WalkEntry& entry, const Error& error)>;

// Visits `dir` itself first (under `dir` as given), then, depth first and in
// byte order of the names within each directory, every entry below it
// (under the directory's path joined with the name). `dir` is followed when
// it is a symbolic link; links below it are visited as entries and not
// followed, so a link cannot lead the walk into a cycle. Never fails: every
// failure goes to the visit.
void walkDirectory(const std::string& dir, const WalkVisit& visit);

}  // namespace pelto
