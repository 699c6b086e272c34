// IdleFileWatch: one thread that looks at every idle followed file, so that
// the file routines sleep until their file changes instead of each waking
// once per poll interval to look for itself. With hundreds of idle files the
// wake-ups, not the looks, are what costs: a thread switch per file three
// times a second against one system call per file on a single thread.
//
// The system's change notices wake a waiter as soon as its file is written
// to: one notifier for all the files, watching each of their directories
// once. The looks once per interval stay, for notices that are lost (a full
// queue) or never come (a notifier the system refused, a file reached
// through a link, a network share).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "platform/dir_notifier.h"
#include "platform/shared_file.h"

namespace pelto {

class IdleFileWatch {
 public:
  // A waiter sleeps this long at most, whatever it asked: should a look
  // ever be missed, its routine still looks at its file itself now and then.
  static constexpr std::chrono::seconds kLongestSleep{10};

  // Looks at the waiting files once per `interval`, and at a file whenever
  // a change notice names it. Where the system reports every write as it
  // happens (see DirNotifier::reportsEveryWrite), the files whose directory
  // it watches, other than links, are looked at only once per
  // `quietInterval`, and all at once when the notifier reports notices
  // lost: at ten thousand idle files, looks every 300 ms would cost more
  // than everything else the agent does while idle.
  explicit IdleFileWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(300),
                         std::chrono::milliseconds quietInterval = std::chrono::seconds(30));
  // Ends and joins the thread. Nobody may be waiting or watching by then.
  ~IdleFileWatch();
  IdleFileWatch(const IdleFileWatch&) = delete;
  IdleFileWatch& operator=(const IdleFileWatch&) = delete;

  struct Waiter;
  using Watch = std::shared_ptr<Waiter>;

  // Notifies `wakeup` (as often as it applies, until unwatch) when `path`
  // no longer names a file in `state` (another file, another size, none, or
  // one that cannot be looked at). A change is seen when its notice
  // arrives, or else at the watch's next look. A notice may also notify
  // without a change. Any thread may call it; a Wakeup with a callback lets
  // a task wait without a thread.
  Watch watch(const std::string& path, const platform::PathState& state,
              std::shared_ptr<Wakeup> wakeup);
  // Like watch(), for a path that names no file now: notifies `wakeup`
  // once one can be looked at there.
  Watch watchForFile(const std::string& path, std::shared_ptr<Wakeup> wakeup);
  // Ends a watch; `wakeup` may still be notified by a look in progress.
  // A null watch is ignored.
  void unwatch(const Watch& watch);

  // Returns once `path` no longer names a file in `state` (as for watch()),
  // `quit` is closed, or `timeout` (at most kLongestSleep) has passed. A
  // notice may also end the wait without a change. Any thread may call it.
  void waitForChange(const std::string& path, const platform::PathState& state, QuitSignal& quit,
                     std::chrono::steady_clock::duration timeout);

 private:
  Watch add(const std::string& path, std::optional<platform::PathState> state,
            std::shared_ptr<Wakeup> wakeup);
  void run();
  void look(const std::vector<Watch>& waiters);
  // Wakes the waiters of the files that the pending notices name. True
  // when notices were lost: every waiter is to be looked at.
  bool takeNotices();
  // Makes sure that notices come for the entries of `dir`; false when they
  // cannot (no notifier, or the system refused this directory).
  bool watchDirectory(const std::string& dir);

  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds quietInterval_;
  // Null when the system gave none: the looks alone serve.
  std::unique_ptr<platform::DirNotifier> notifier_;
  // Bumped by the notifier's queues, by newcomers and by the destructor.
  const std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  std::mutex mu_;
  // Guarded by mu_. Waiters by the path that notices name their file with:
  // the waiter's own path, which lives as long as the entry holds it.
  std::unordered_multimap<std::string_view, Watch> waiters_;
  // The waiters looked at every interval (Waiter::lookOften).
  std::unordered_set<Watch> often_;
  // The directories watched; forgotten all at once when the notifier reports
  // a failure, since one of them may have gone (deleted, moved): the next
  // waiter in each watches it again.
  std::unordered_set<std::string> watched_;
  bool stopping_ = false;
  // The thread's own: the last batch of notices taken reported some lost.
  bool missing_ = false;
  std::thread thread_;
};

}  // namespace pelto
