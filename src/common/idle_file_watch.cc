#include "common/idle_file_watch.h"

#include <algorithm>
#include <exception>

#include "common/agent_log.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace pelto {

namespace {

// Notices waiting to be read. Past this many the notifier reports them
// lost, and every waiter is looked at instead.
constexpr std::size_t kNoticeCapacity = 4096;

}  // namespace

struct IdleFileWatch::Waiter {
  std::string path;
  std::optional<platform::PathState> state;  // none: no file at the path
  std::shared_ptr<Wakeup> wakeup;
  // No notice can be counted on for this file: it is looked at every
  // interval, not every quiet interval.
  bool lookOften = true;
};

IdleFileWatch::IdleFileWatch(std::chrono::milliseconds interval,
                             std::chrono::milliseconds quietInterval)
    : interval_(interval), quietInterval_(std::max(interval, quietInterval)) {
  Result<std::unique_ptr<platform::DirNotifier>> notifier =
      platform::DirNotifier::create(kNoticeCapacity);
  if (notifier.ok()) {
    notifier_ = std::move(*notifier);
    notifier_->events().attach(wake_);
    notifier_->errors().attach(wake_);
  } else {
    agentlog::info("Followed files are looked at every " + std::to_string(interval.count()) +
                   " ms, without change notices: " + notifier.error().message());
  }
  thread_ = std::thread([this] { run(); });
}

IdleFileWatch::~IdleFileWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_->notify();
  thread_.join();
  if (notifier_ != nullptr) notifier_->close();
}

IdleFileWatch::Watch IdleFileWatch::watch(const std::string& path, const platform::PathState& state,
                                          std::shared_ptr<Wakeup> wakeup) {
  return add(path, state, std::move(wakeup));
}

IdleFileWatch::Watch IdleFileWatch::watchForFile(const std::string& path,
                                                 std::shared_ptr<Wakeup> wakeup) {
  return add(path, std::nullopt, std::move(wakeup));
}

IdleFileWatch::Watch IdleFileWatch::add(const std::string& path,
                                        std::optional<platform::PathState> state,
                                        std::shared_ptr<Wakeup> wakeup) {
  // Named as the notifier names the entries of the directory it watches.
  const std::string dir = platform::parentDirectory(path);
  auto waiter = std::make_shared<Waiter>(
      Waiter{platform::joinPath(dir, platform::baseName(path)), state, std::move(wakeup)});
  // A write through a link is reported in the directory of the file it
  // leads to, not in the link's.
  waiter->lookOften = !watchDirectory(dir) || !notifier_->reportsEveryWrite() ||
                      platform::isSymbolicLink(waiter->path);
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = waiters_.empty();
    waiters_.emplace(waiter->path, waiter);
    if (waiter->lookOften) often_.insert(waiter);
  }
  // The thread sleeps without a deadline while nobody waits.
  if (first) wake_->notify();
  // A change between the caller's last look and the watch set up above came
  // without a notice for this waiter. One looked at often is seen at the
  // next look; for the others, that may be many seconds away, so the file
  // is looked at once more now. (Only where writes are reported, which is
  // not on Windows: there any open handle, however brief, makes a writer's
  // rename over the file fail.)
  if (!waiter->lookOften) look({waiter});
  return waiter;
}

void IdleFileWatch::unwatch(const Watch& watch) {
  if (watch == nullptr) return;
  std::lock_guard lock(mu_);
  auto [begin, end] = waiters_.equal_range(watch->path);
  auto found = std::find_if(begin, end, [&](const auto& entry) { return entry.second == watch; });
  if (found != end) waiters_.erase(found);
  if (watch->lookOften) often_.erase(watch);
}

void IdleFileWatch::waitForChange(const std::string& path, const platform::PathState& state,
                                  QuitSignal& quit, std::chrono::steady_clock::duration timeout) {
  auto wakeup = std::make_shared<Wakeup>();
  const std::uint64_t seen = wakeup->generation();
  quit.attach(wakeup);
  if (!quit.isClosed()) {
    Watch watching = watch(path, state, wakeup);
    wakeup->waitChange(seen, std::min<std::chrono::steady_clock::duration>(timeout, kLongestSleep));
    unwatch(watching);
  }
  quit.detach(wakeup);
}

bool IdleFileWatch::watchDirectory(const std::string& dir) {
  if (notifier_ == nullptr) return false;
  {
    std::lock_guard lock(mu_);
    if (!watched_.insert(dir).second) return true;
  }
  // Not under mu_: the notifier takes its own lock. A directory it cannot
  // watch is tried again by its next waiter; the looks serve meanwhile.
  if (notifier_->watch(dir)) {
    std::lock_guard lock(mu_);
    watched_.erase(dir);
    return false;
  }
  return true;
}

void IdleFileWatch::run() {
  platform::keepStopSignalsAway();
  using Clock = std::chrono::steady_clock;
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point nextLook = kNever;       // of the waiters looked at often
  Clock::time_point nextQuietLook = kNever;  // of every waiter
  for (;;) {
    const std::uint64_t seen = wake_->generation();
    if (takeNotices()) nextQuietLook = Clock::now();
    std::vector<Watch> waiting;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      const Clock::time_point now = Clock::now();
      if (waiters_.empty()) {
        // A newcomer has just looked at its file itself: the first look at
        // it is due one interval on, like every later one.
        nextLook = nextQuietLook = kNever;
      } else {
        if (nextLook == kNever) nextLook = now + interval_;
        if (nextQuietLook == kNever) nextQuietLook = now + quietInterval_;
        if (often_.empty()) nextLook = kNever;
        if (now >= nextQuietLook) {
          for (const auto& entry : waiters_) waiting.push_back(entry.second);
          nextQuietLook = now + quietInterval_;
          nextLook = now + interval_;
        } else if (now >= nextLook) {
          waiting.assign(often_.begin(), often_.end());
          nextLook = now + interval_;
        }
      }
    }
    // Looked at without the lock, so that waiters come and go meanwhile.
    if (!waiting.empty()) {
      look(waiting);
      continue;
    }
    const Clock::time_point due = std::min(nextLook, nextQuietLook);
    if (due == kNever) {
      wake_->waitChange(seen, kLongestSleep);
    } else {
      wake_->waitChange(seen, due - Clock::now());
    }
  }
}

bool IdleFileWatch::takeNotices() {
  if (notifier_ == nullptr) return false;
  bool lost = false;
  try {
    while (std::optional<std::string> failure = notifier_->errors().tryReceive()) {
      agentlog::debug("Change notices of followed files: " + *failure);
      std::lock_guard lock(mu_);
      watched_.clear();
      lost = true;
    }
    // Whatever happened to the file (written, cut, replaced, removed), its
    // routine looks at it: the notices carry no more than a name.
    bool missed = false;
    while (std::optional<platform::DirEvent> event = notifier_->events().tryReceive()) {
      if (event->kind == platform::DirEventKind::kLost) {
        missed = true;
        continue;
      }
      std::lock_guard lock(mu_);
      auto [begin, end] = waiters_.equal_range(event->path);
      for (auto it = begin; it != end; ++it) it->second->wakeup->notify();
    }
    // Said once per episode, however many directories lost notices and
    // however many batches in a row bring losses: under a sustained burst
    // every batch may.
    if (missed && !missing_) {
      agentlog::info(
          "Change notices of followed files were missed: every followed file is "
          "looked at");
    }
    missing_ = missed;
    lost = lost || missed;
  } catch (const std::exception& e) {
    // Only memory can run out here; the looks cover the notices missed.
    agentlog::error(std::string("Reading change notices of followed files failed: ") + e.what());
    lost = true;
  }
  return lost;
}

void IdleFileWatch::look(const std::vector<Watch>& waiters) {
  try {
    for (const Watch& waiter : waiters) {
      Result<platform::PathState> now = platform::stateOf(waiter->path);
      // A path without a file changes once a file can be looked at there;
      // any other failure to look would wake its waiter at every look.
      const bool changed = waiter->state ? !now.ok() || now->identity != waiter->state->identity ||
                                               now->size != waiter->state->size
                                         : now.ok();
      if (changed) waiter->wakeup->notify();
    }
  } catch (const std::exception& e) {
    // Only memory can run out here; the waiters' own deadlines cover a
    // look that was missed.
    agentlog::error(std::string("Looking at idle files failed: ") + e.what());
  }
}

}  // namespace pelto
