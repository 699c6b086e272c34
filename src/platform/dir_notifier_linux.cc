#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dir_notifier.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace pelto::platform {

namespace {

// Failures are few and read by one routine; more than a handful pending
// means the reader is gone, and later ones add nothing.
constexpr std::size_t kErrorCapacity = 16;

constexpr std::uint32_t kEntryMask =
    IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;
constexpr std::uint32_t kMask = kEntryMask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string errnoText(int error) { return std::strerror(error); }

class InotifyNotifier final : public DirNotifier {
 public:
  InotifyNotifier(int inotifyFd, int wakeFd, std::size_t capacity)
      : inotify_(inotifyFd), wake_(wakeFd), events_(capacity), errors_(kErrorCapacity) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyNotifier() override { close(); }

  Error watch(const std::string& dir) override {
    // Under the lock that the reading thread takes to name an event, so that
    // no event of the new watch is read before its directory is known.
    std::lock_guard lock(mu_);
    if (closed_) return Error("watch " + dir + ": the notifier is closed");
    const int wd = inotify_add_watch(inotify_, dir.c_str(), kMask);
    if (wd < 0) return Error("watch " + dir + ": " + errnoText(errno));
    dirs_[wd] = dir;
    return Error();
  }

  bool reportsEveryWrite() const override { return true; }

  bool watches(const std::string& dir) override {
    std::lock_guard lock(mu_);
    for (const auto& [wd, watched] : dirs_) {
      if (watched == dir) return true;
    }
    return false;
  }

  DirEventQueue& events() override { return events_; }
  Channel<std::string>& errors() override { return errors_; }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    const std::uint64_t one = 1;
    // Cannot fail short of a closed descriptor: the counter is far from full.
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(inotify_);
    ::close(wake_);
    events_.close();
    errors_.close();
  }

 private:
  void run() {
    keepStopSignalsAway();
    try {
      readUntilClosed();
    } catch (const std::exception& e) {
      report(std::string("notifier stopped: ") + e.what());
    } catch (...) {
      report("notifier stopped");
    }
    // Without a reader, nothing more can arrive: ending the queues lets the
    // routine that serves them end too.
    events_.close();
    errors_.close();
  }

  void readUntilClosed() {
    // Room for many events at once; inotify never splits one across reads.
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        report("wait for directory changes: " + errnoText(errno));
        return;
      }
      if (fds[1].revents != 0) return;  // close()
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        report("read directory changes: " + errnoText(errno));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      // The system does not say whose notices went: every directory may
      // have lost some.
      std::vector<std::string> dirs;
      {
        std::lock_guard lock(mu_);
        for (const auto& [wd, dir] : dirs_) dirs.push_back(dir);
      }
      for (std::string& dir : dirs) events_.push(DirEvent{std::move(dir), DirEventKind::kLost});
      return;
    }
    std::string dir;
    {
      std::lock_guard lock(mu_);
      auto it = dirs_.find(event.wd);
      if (it == dirs_.end()) return;
      dir = it->second;
      if (event.mask & IN_IGNORED) {
        dirs_.erase(it);  // the watch is gone (an unmount)
        return;
      }
      // The watch ends before the report goes out, so that whoever reads the
      // report sees watches() false and may watch a new directory by the
      // same name. A moved directory would still be watched where it went.
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        dirs_.erase(it);
        if (event.mask & IN_MOVE_SELF) inotify_rm_watch(inotify_, event.wd);
      }
    }
    if (event.mask & IN_DELETE_SELF) {
      report("watched directory " + dir + " was deleted");
      return;
    }
    if (event.mask & IN_MOVE_SELF) {
      report("watched directory " + dir + " was moved away");
      return;
    }
    if (event.len == 0 || event.name[0] == '\0') return;  // the directory itself
    DirEventKind kind;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      kind = DirEventKind::kCreate;
    } else if (event.mask & IN_MODIFY) {
      kind = DirEventKind::kWrite;
    } else if (event.mask & IN_DELETE) {
      kind = DirEventKind::kRemove;
    } else if (event.mask & IN_MOVED_FROM) {
      kind = DirEventKind::kRename;
    } else if (event.mask & IN_ATTRIB) {
      kind = DirEventKind::kAttribute;
    } else {
      return;
    }
    if (!events_.tryPush(DirEvent{joinPath(dir, event.name), kind})) {
      events_.push(DirEvent{dir, DirEventKind::kLost});
    }
  }

  void report(std::string text) { errors_.trySend(std::move(text)); }

  const int inotify_;
  const int wake_;
  DirEventQueue events_;
  Channel<std::string> errors_;
  std::mutex mu_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory; guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirNotifier>> DirNotifier::create(std::size_t capacity) {
  const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) return Error("create directory notifier: " + errnoText(errno));
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    const int error = errno;
    ::close(inotifyFd);
    return Error("create directory notifier: " + errnoText(error));
  }
  try {
    return std::unique_ptr<DirNotifier>(
        new InotifyNotifier(inotifyFd, wakeFd, capacity > 0 ? capacity : 1));
  } catch (const std::exception& e) {  // no thread to be had
    ::close(inotifyFd);
    ::close(wakeFd);
    return Error(std::string("create directory notifier: ") + e.what());
  }
}

}  // namespace pelto::platform
