#include "controller/dir_watcher.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "common/agent_log.h"
#include "controller/walk.h"
#include "platform/dir_notifier.h"
#include "platform/paths.h"

namespace pelto {

namespace {

constexpr std::size_t kEventQueueCapacity = 50;
// With nothing to do the watcher waits this long before it looks again; a
// notice, a notifier failure or the quit queue closing ends the wait early.
constexpr std::chrono::seconds kIdleWait{60};

// Announces the files directly in `dir`. False once the main loop has ended.
bool announceExisting(const std::string& dir, Channel<std::string>& newFiles) {
  bool delivered = true;
  walkDirectory(dir, [&](const std::string& path, const WalkEntry& entry, const Error& error) {
    if (error || !delivered) return WalkAction::kSkip;
    if (path == dir) return WalkAction::kContinue;
    if (entry.isDirectory) return WalkAction::kSkip;
    delivered = newFiles.send(path);
    return WalkAction::kContinue;
  });
  return delivered;
}

void serve(const std::string& dir, platform::DirNotifier& notifier, Channel<std::string>& newFiles,
           const Quit& quit, std::chrono::milliseconds reappearPoll) {
  auto wakeup = std::make_shared<Wakeup>();
  quit->attach(wakeup);
  notifier.errors().attach(wakeup);
  notifier.events().attach(wakeup);
  bool watching = true;
  if (Error error = notifier.watch(dir)) {
    agentlog::error(fmt::format("Unable to watch path: {}. Error: {}", dir, error.message()));
    watching = false;
  }
  for (;;) {
    const std::uint64_t seen = wakeup->generation();
    if (quit->isClosed()) return;
    if (std::optional<std::string> failure = notifier.errors().tryReceive()) {
      agentlog::error(fmt::format("Error in watcher for path: {}. Error: {}", dir, *failure));
      continue;
    }
    if (notifier.errors().isClosed()) return;
    if (std::optional<platform::DirEvent> event = notifier.events().tryReceive()) {
      if (event->kind != platform::DirEventKind::kCreate) continue;
      agentlog::debug(fmt::format("New file creation in path: {}. File: {}", dir,
                                  platform::baseName(event->path)));
      // Waits for the main loop; false once it has ended.
      if (!newFiles.send(event->path)) return;
      continue;
    }
    if (notifier.events().isClosed()) return;
    if (watching && !notifier.watches(dir)) {
      watching = false;
      agentlog::info(fmt::format("Waiting for the watched directory {} to come back", dir));
    }
    if (watching) {
      wakeup->waitChange(seen, kIdleWait);
      continue;
    }
    // A directory made again by the same name is a new one: the files in it
    // when the watch begins were created since, and are announced.
    if (!notifier.watch(dir)) {
      watching = true;
      agentlog::info(fmt::format("Watching path {} again", dir));
      if (!announceExisting(dir, newFiles)) return;
      continue;
    }
    wakeup->waitChange(seen, reappearPoll);
  }
}

}  // namespace

void watchDir(const std::string& dir, Channel<std::string>& newFiles, const Quit& quit,
              std::chrono::milliseconds reappearPoll) {
  try {
    Result<std::unique_ptr<platform::DirNotifier>> notifier =
        platform::DirNotifier::create(kEventQueueCapacity);
    if (!notifier.ok()) {
      agentlog::error(fmt::format("Unable to create watcher for path: {}. Error: {}", dir,
                                  notifier.error().message()));
      return;
    }
    serve(dir, **notifier, newFiles, quit, reappearPoll);
    (*notifier)->close();
  } catch (const std::exception& e) {
    agentlog::error(fmt::format("Error in watcher for path: {}. Error: {}", dir, e.what()));
  }
}

}  // namespace pelto
