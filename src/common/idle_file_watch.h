// IdleFileWatch: one thread that looks at every idle followed file, so that
// the file routines sleep until their file changes instead of each waking
// once per poll interval to look for itself. With hundreds of idle files the
// wake-ups, not the looks, are what costs: a thread switch per file three
// times a second against one system call per file on a single thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "platform/shared_file.h"

namespace pelto {

class IdleFileWatch {
 public:
  // A waiter sleeps this long at most, whatever it asked: should a look
  // ever be missed, its routine still looks at its file itself now and then.
  static constexpr std::chrono::seconds kLongestSleep{10};

  // Looks at the waiting files once per `interval`.
  explicit IdleFileWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(300));
  // Ends and joins the thread. Nobody may be waiting by then.
  ~IdleFileWatch();
  IdleFileWatch(const IdleFileWatch&) = delete;
  IdleFileWatch& operator=(const IdleFileWatch&) = delete;

  // Returns once `path` no longer names a file in `state` (another file,
  // another size, none, or one that cannot be looked at), `quit` is closed,
  // or `timeout` (at most kLongestSleep) has passed. A change is seen at the
  // watch's next look, within one interval. Any thread may call it.
  void waitForChange(const std::string& path, const platform::PathState& state, QuitSignal& quit,
                     std::chrono::steady_clock::duration timeout);

 private:
  struct Waiter;
  void run();
  void look(const std::vector<std::shared_ptr<Waiter>>& waiters);

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelto
