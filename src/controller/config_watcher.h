// The configuration watcher: tells the supervisor when the configuration
// file's size or modification time changes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/channel.h"

namespace pelto {

struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> stampOf(const std::string& path);

// Sends true on `refresh` when the file at `path` differs from what it was at
// the start, checked once per `period`; sends false when the file cannot be
// found (at the start after waiting `startDelay`, or at a check). Ends without
// sending when `quit` closes. Never throws.
void watchFile(const std::string& path, std::chrono::milliseconds period, Channel<bool>& refresh,
               const Quit& quit, std::chrono::milliseconds startDelay = {});

}  // namespace pelto
