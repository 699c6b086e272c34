#include "controller/dir_watcher.h"

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_set>

#include "common/agent_log.h"
#include "controller/walk.h"
#include "platform/paths.h"

namespace pelto {

namespace {

// Notices pending in the notifier; past this many, it reports them lost and
// the directory is walked instead, so a burst of any size costs one walk.
constexpr std::size_t kEventQueueCapacity = 4096;
// With nothing to do the watcher waits this long before it looks again; a
// notice, a notifier failure or the quit queue closing ends the wait early.
constexpr std::chrono::seconds kIdleWait{60};

// The paths still to announce, in the order they came, each once however
// often it was noticed meanwhile.
class Announcements {
 public:
  void add(const std::string& path) {
    if (queued_.insert(path).second) order_.push_back(path);
  }
  std::optional<std::string> take() {
    if (order_.empty()) return std::nullopt;
    std::string path = std::move(order_.front());
    order_.pop_front();
    queued_.erase(path);
    return path;
  }

 private:
  std::deque<std::string> order_;
  std::unordered_set<std::string> queued_;
};

// Queues every file directly in `dir`.
void addExisting(const std::string& dir, Announcements& pending) {
  walkDirectory(dir, [&](const std::string& path, const WalkEntry& entry, const Error& error) {
    if (error) return WalkAction::kSkip;
    if (path == dir) return WalkAction::kContinue;
    if (entry.isDirectory) return WalkAction::kSkip;
    pending.add(path);
    return WalkAction::kContinue;
  });
}

void serve(const std::string& dir, platform::DirNotifier& notifier, Channel<std::string>& newFiles,
           const Quit& quit, std::chrono::milliseconds reappearPoll) {
  auto wakeup = std::make_shared<Wakeup>();
  quit->attach(wakeup);
  notifier.errors().attach(wakeup);
  notifier.events().attach(wakeup);
  bool watching = true;
  if (Error error = notifier.watch(dir)) {
    agentlog::error(fmt::format("Unable to watch path: {}. Error: {}", platform::shownPath(dir),
                                error.message()));
    watching = false;
  }
  Announcements pending;
  for (;;) {
    const std::uint64_t seen = wakeup->generation();
    if (quit->isClosed()) return;
    if (std::optional<std::string> failure = notifier.errors().tryReceive()) {
      agentlog::error(fmt::format("Error in watcher for path: {}. Error: {}",
                                  platform::shownPath(dir), *failure));
      continue;
    }
    // Everything noticed so far is taken before the next announcement: the
    // notifier's queue stays short, and a path noticed many times in a
    // burst is announced once.
    bool lost = false;
    while (std::optional<platform::DirEvent> event = notifier.events().tryReceive()) {
      if (event->kind == platform::DirEventKind::kLost) {
        lost = true;
      } else if (event->kind == platform::DirEventKind::kCreate) {
        pending.add(event->path);
      }
    }
    if (lost) {
      // Whatever was created meanwhile is in the directory now.
      agentlog::info(
          fmt::format("Changes in path {} were missed: looking at every file in it again",
                      platform::shownPath(dir)));
      addExisting(dir, pending);
    }
    if (std::optional<std::string> path = pending.take()) {
      agentlog::debug(
          fmt::format("New file creation in path: {}. File: {}", dir, platform::baseName(*path)));
      // Waits for the main loop; false once it has ended.
      if (!newFiles.send(*path)) return;
      continue;
    }
    if (notifier.errors().isClosed() || notifier.events().isClosed()) return;
    if (watching && !notifier.watches(dir)) {
      watching = false;
      agentlog::info(fmt::format("Waiting for the watched directory {} to come back",
                                 platform::shownPath(dir)));
    }
    if (watching) {
      wakeup->waitChange(seen, kIdleWait);
      continue;
    }
    // A directory made again by the same name is a new one: the files in it
    // when the watch begins were created since, and are announced.
    if (!notifier.watch(dir)) {
      watching = true;
      agentlog::info(fmt::format("Watching path {} again", platform::shownPath(dir)));
      addExisting(dir, pending);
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
      agentlog::error(fmt::format("Unable to create watcher for path: {}. Error: {}",
                                  platform::shownPath(dir), notifier.error().message()));
      return;
    }
    watchDirWith(dir, **notifier, newFiles, quit, reappearPoll);
    (*notifier)->close();
  } catch (const std::exception& e) {
    agentlog::error(fmt::format("Error in watcher for path: {}. Error: {}",
                                platform::shownPath(dir), e.what()));
  }
}

void watchDirWith(const std::string& dir, platform::DirNotifier& notifier,
                  Channel<std::string>& newFiles, const Quit& quit,
                  std::chrono::milliseconds reappearPoll) {
  try {
    serve(dir, notifier, newFiles, quit, reappearPoll);
  } catch (const std::exception& e) {
    // Only memory can run out here.
    agentlog::error(fmt::format("Error in watcher for path: {}. Error: {}",
                                platform::shownPath(dir), e.what()));
  }
}

}  // namespace pelto
