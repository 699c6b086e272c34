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
#include <string>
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
  // a change notice names it.
  explicit IdleFileWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(300));
  // Ends and joins the thread. Nobody may be waiting by then.
  ~IdleFileWatch();
  IdleFileWatch(const IdleFileWatch&) = delete;
  IdleFileWatch& operator=(const IdleFileWatch&) = delete;

  // Returns once `path` no longer names a file in `state` (another file,
  // another size, none, or one that cannot be looked at), `quit` is closed,
  // or `timeout` (at most kLongestSleep) has passed. A change is seen when
  // its notice arrives, or else at the watch's next look, within one
  // interval. A notice may also end the wait without a change. Any thread
  // may call it.
  void waitForChange(const std::string& path, const platform::PathState& state, QuitSignal& quit,
                     std::chrono::steady_clock::duration timeout);

 private:
  struct Waiter;
  void run();
  void look(const std::vector<std::shared_ptr<Waiter>>& waiters);
  // Wakes the waiters of the files that the pending notices name.
  void takeNotices();
  // Makes sure that notices come for the entries of `dir`.
  void watchDirectory(const std::string& dir);

  const std::chrono::milliseconds interval_;
  // Null when the system gave none: the looks alone serve.
  std::unique_ptr<platform::DirNotifier> notifier_;
  // Bumped by the notifier's queues, by newcomers and by the destructor.
  const std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  std::mutex mu_;
  // Guarded by mu_. Waiters by the path that notices name their file with.
  std::unordered_multimap<std::string, std::shared_ptr<Waiter>> waiters_;
  // The directories watched; forgotten all at once when the notifier reports
  // a failure, since one of them may have gone (deleted, moved): the next
  // waiter in each watches it again.
  std::unordered_set<std::string> watched_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelto
