#include "controller/dir_watcher.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "common/agent_log.h"
#include "platform/dir_notifier.h"
#include "platform/paths.h"

namespace pelto {

namespace {

constexpr std::size_t kEventQueueCapacity = 50;
// With nothing to do the watcher waits this long before it looks again; a
// notice, a notifier failure or the quit queue closing ends the wait early.
constexpr std::chrono::seconds kIdleWait{60};

struct AnnouncedFiles {
  std::mutex mu;
  std::set<std::string> paths;  // guarded by mu
};

AnnouncedFiles& announcedFiles() {
  // Never destroyed: watchers may still run while the process exits.
  static AnnouncedFiles* files = new AnnouncedFiles;
  return *files;
}

void serve(const std::string& dir, platform::DirNotifier& notifier, Channel<std::string>& newFiles,
           const Quit& quit) {
  auto wakeup = std::make_shared<Wakeup>();
  quit->attach(wakeup);
  notifier.errors().attach(wakeup);
  notifier.events().attach(wakeup);
  if (Error error = notifier.watch(dir)) {
    agentlog::error(fmt::format("Unable to watch path: {}. Error: {}", dir, error.message()));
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
      if (event->kind != platform::DirEventKind::kCreate || !announceOnce(event->path)) continue;
      agentlog::debug(fmt::format("New file creation in path: {}. File: {}", dir,
                                  platform::baseName(event->path)));
      // Waits for the main loop; false once it has ended.
      if (!newFiles.send(event->path)) return;
      continue;
    }
    if (notifier.events().isClosed()) return;
    wakeup->waitChange(seen, kIdleWait);
  }
}

}  // namespace

bool announceOnce(const std::string& path) {
  AnnouncedFiles& files = announcedFiles();
  std::lock_guard lock(files.mu);
  return files.paths.insert(path).second;
}

void watchDir(const std::string& dir, Channel<std::string>& newFiles, const Quit& quit) {
  try {
    Result<std::unique_ptr<platform::DirNotifier>> notifier =
        platform::DirNotifier::create(kEventQueueCapacity);
    if (!notifier.ok()) {
      agentlog::error(fmt::format("Unable to create watcher for path: {}. Error: {}", dir,
                                  notifier.error().message()));
      return;
    }
    serve(dir, **notifier, newFiles, quit);
    (*notifier)->close();
  } catch (const std::exception& e) {
    agentlog::error(fmt::format("Error in watcher for path: {}. Error: {}", dir, e.what()));
  }
}

}  // namespace pelto
