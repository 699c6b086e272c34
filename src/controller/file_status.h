// What the supervisor asks about a followed file: whether it is there, and
// whether it changed recently enough to be read ("max_delta").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace pelto {

struct FileStatus {
  bool isDirectory = false;
  // A regular file: the only kind that is followed. Opening a FIFO would
  // wait for a writer, and devices or sockets hold no log.
  bool isRegular = false;
  std::filesystem::file_time_type modified;
};

// The status of what `path` (UTF-8) names, links followed. Fails with
// "stat <path>: <cause>".
Result<FileStatus> statFile(const std::string& path);

// The "max_delta" rule: 0 reads every file, a positive value only files
// modified at most that many hours before `now`, a negative value none.
bool maxDeltaAllows(
    std::int64_t maxDeltaHours, std::filesystem::file_time_type modified,
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace pelto
