#include "controller/config_watcher.h"

#include <fmt/format.h>

#include <system_error>

#include "common/agent_log.h"

namespace pelto {

std::optional<FileStamp> stampOf(const std::string& path) {
  std::error_code ec;
  FileStamp stamp;
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  stamp.modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return stamp;
}

void watchFile(const std::string& path, std::chrono::milliseconds period, Channel<bool>& refresh,
               const Quit& quit, std::chrono::milliseconds startDelay) {
  if (startDelay.count() > 0 && quit->waitFor(startDelay)) return;
  const std::optional<FileStamp> first = stampOf(path);
  if (!first) {
    refresh.send(false);
    return;
  }
  // Waiting on the quit signal until the next tick acts on a change at the
  // tick itself and on a stop at once, instead of polling every 30 seconds.
  for (;;) {
    if (quit->waitFor(period)) return;
    const std::optional<FileStamp> now = stampOf(path);
    if (!now) {
      agentlog::error(fmt::format(
          "Cannot find configuration file at {}. Can't watch for configuration file changes!",
          path));
      refresh.send(false);
      return;
    }
    if (*now != *first) {
      refresh.send(true);
      return;
    }
  }
}

}  // namespace pelto
