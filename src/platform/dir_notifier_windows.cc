#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dir_notifier.h"
#include "platform/paths.h"

namespace pelto::platform {

namespace {

// Failures are few and read by one routine; more than a handful pending
// means the reader is gone, and later ones add nothing.
constexpr std::size_t kErrorCapacity = 16;

// What a change read asks for: entries appearing, going and being renamed,
// and their content, size, times and attributes changing.
constexpr DWORD kChangeFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;

// The wait takes at most 64 handles: the two of the thread's own and one per
// watched directory.
constexpr std::size_t kMaxWatches = MAXIMUM_WAIT_OBJECTS - 2;

std::wstring toWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  }
  return out;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L'.')) {
      view.remove_suffix(1);
    }
    message = toUtf8(view);
  }
  if (text != nullptr) LocalFree(text);
  return message.empty() ? "error " + std::to_string(code) : message;
}

// One watched directory and its outstanding change read.
struct Watch {
  std::string dir;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE done = nullptr;  // signalled when the read completes
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(16 * 1024);  // 64 KiB, DWORD-aligned
  bool reading = false;                                       // the thread's own
  // Whether the first read started; guarded by the notifier's mutex.
  enum class Start { kPending, kStarted, kFailed } start = Start::kPending;
  DWORD startError = 0;  // why it failed; guarded likewise

  ~Watch() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (done != nullptr) CloseHandle(done);
  }
};

class WindowsNotifier final : public DirNotifier {
 public:
  WindowsNotifier(HANDLE stop, HANDLE changed, std::size_t capacity)
      : stop_(stop), changed_(changed), events_(capacity), errors_(kErrorCapacity) {
    thread_ = std::thread([this] { run(); });
  }

  ~WindowsNotifier() override {
    close();
    CloseHandle(stop_);
    CloseHandle(changed_);
  }

  Error watch(const std::string& dir) override {
    auto watch = std::make_shared<Watch>();
    watch->dir = dir;
    watch->handle =
        CreateFileW(toWide(dir).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (watch->handle == INVALID_HANDLE_VALUE) {
      return Error("watch " + dir + ": " + systemMessage(GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(watch->handle, &info)) {
      return Error("watch " + dir + ": " + systemMessage(GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error("watch " + dir + ": not a directory");
    }
    watch->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (watch->done == nullptr) return Error("watch " + dir + ": " + systemMessage(GetLastError()));
    watch->overlapped.hEvent = watch->done;

    // The thread starts the reads: a read belongs to the thread that issued
    // it. Changes made before the first read starts are not reported, so
    // this waits for it.
    std::unique_lock lock(mu_);
    if (closed_) return Error("watch " + dir + ": the notifier is closed");
    if (watches_.size() >= kMaxWatches) return Error("watch " + dir + ": too many directories");
    watches_.push_back(watch);
    SetEvent(changed_);
    started_.wait(lock, [&] { return watch->start != Watch::Start::kPending || closed_; });
    if (watch->start == Watch::Start::kStarted) return Error();
    dropWatch(watch.get());
    if (watch->start == Watch::Start::kPending)
      return Error("watch " + dir + ": the notifier is closed");
    return Error("watch " + dir + ": " + systemMessage(watch->startError));
  }

  bool reportsEveryWrite() const override { return false; }

  bool watches(const std::string& dir) override {
    std::lock_guard lock(mu_);
    for (const auto& watch : watches_) {
      if (watch->dir == dir && watch->start == Watch::Start::kStarted) return true;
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
    started_.notify_all();
    SetEvent(stop_);
    thread_.join();
    events_.close();
    errors_.close();
  }

 private:
  void run() {
    try {
      serve();
    } catch (const std::exception& e) {
      report(std::string("notifier stopped: ") + e.what());
    } catch (...) {
      report("notifier stopped");
    }
    // Reads in flight are cancelled and waited for before their buffers go.
    std::lock_guard lock(mu_);
    for (auto& watch : watches_) {
      if (watch->reading) {
        CancelIoEx(watch->handle, &watch->overlapped);
        DWORD bytes = 0;
        GetOverlappedResult(watch->handle, &watch->overlapped, &bytes, TRUE);
        watch->reading = false;
      }
    }
    watches_.clear();
    closed_ = true;
    started_.notify_all();
    events_.close();
    errors_.close();
  }

  void serve() {
    std::vector<HANDLE> handles;
    std::vector<Watch*> waiting;
    for (;;) {
      handles.assign({stop_, changed_});
      waiting.clear();
      {
        std::lock_guard lock(mu_);
        for (auto& watch : watches_) {
          if (watch->start == Watch::Start::kPending) {
            if (startRead(*watch)) {
              watch->start = Watch::Start::kStarted;
            } else {
              watch->start = Watch::Start::kFailed;
              watch->startError = GetLastError();
            }
          }
          if (watch->reading) {
            handles.push_back(watch->done);
            waiting.push_back(watch.get());
          }
        }
      }
      started_.notify_all();
      const DWORD signalled = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                     handles.data(), FALSE, INFINITE);
      if (signalled == WAIT_FAILED) {
        report("wait for directory changes: " + systemMessage(GetLastError()));
        return;
      }
      const DWORD index = signalled - WAIT_OBJECT_0;
      if (index == 0) return;  // close()
      if (index == 1 || index >= handles.size()) continue;
      complete(*waiting[index - 2]);
    }
  }

  bool startRead(Watch& watch) {
    ResetEvent(watch.done);
    watch.reading =
        ReadDirectoryChangesW(watch.handle, watch.buffer.data(),
                              static_cast<DWORD>(watch.buffer.size() * sizeof(DWORD)), FALSE,
                              kChangeFilter, nullptr, &watch.overlapped, nullptr) != 0;
    return watch.reading;
  }

  void complete(Watch& watch) {
    DWORD bytes = 0;
    watch.reading = false;
    const bool done = GetOverlappedResult(watch.handle, &watch.overlapped, &bytes, FALSE) != 0;
    // The system's buffer of changes overflowed: it says so by this failure
    // or by an empty result, and the watch goes on.
    const bool overflowed = done ? bytes == 0 : GetLastError() == ERROR_NOTIFY_ENUM_DIR;
    if (!done && !overflowed) {
      // The directory went away, or became unreadable: this watch ends,
      // before the report, so that its reader sees watches() false.
      std::string ended = "watch of " + watch.dir + " ended: " + systemMessage(GetLastError());
      {
        std::lock_guard lock(mu_);
        dropWatch(&watch);
      }
      report(std::move(ended));
      return;
    }
    if (overflowed) {
      events_.push(DirEvent{watch.dir, DirEventKind::kLost});
    } else {
      deliver(watch, bytes);
    }
    if (!startRead(watch)) {
      std::string ended = "watch of " + watch.dir + " ended: " + systemMessage(GetLastError());
      {
        std::lock_guard lock(mu_);
        dropWatch(&watch);
      }
      report(std::move(ended));
    }
  }

  void deliver(const Watch& watch, DWORD bytes) {
    const auto* base = reinterpret_cast<const unsigned char*>(watch.buffer.data());
    for (DWORD at = 0; at < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      bool known = true;
      DirEventKind kind = DirEventKind::kWrite;
      switch (info->Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME:
          kind = DirEventKind::kCreate;
          break;
        case FILE_ACTION_REMOVED:
          kind = DirEventKind::kRemove;
          break;
        case FILE_ACTION_MODIFIED:
          kind = DirEventKind::kWrite;
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          kind = DirEventKind::kRename;
          break;
        default:
          known = false;
          break;
      }
      if (known && !name.empty()) send(DirEvent{joinPath(watch.dir, toUtf8(name)), kind}, watch);
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  void send(DirEvent event, const Watch& watch) {
    if (!events_.tryPush(std::move(event))) events_.push(DirEvent{watch.dir, DirEventKind::kLost});
  }

  // REQUIRES: mu_ held, and no read of `watch` in flight.
  void dropWatch(Watch* watch) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->get() == watch) {
        watches_.erase(it);
        return;
      }
    }
  }

  void report(std::string text) { errors_.trySend(std::move(text)); }

  const HANDLE stop_;     // manual reset: set once by close()
  const HANDLE changed_;  // auto reset: a watch was added
  DirEventQueue events_;
  Channel<std::string> errors_;
  std::mutex mu_;
  std::condition_variable started_;  // a first read was tried
  // Shared with watch(), which waits for the first read of its own.
  std::vector<std::shared_ptr<Watch>> watches_;  // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirNotifier>> DirNotifier::create(std::size_t capacity) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (stop == nullptr || changed == nullptr) {
    const DWORD error = GetLastError();
    if (stop != nullptr) CloseHandle(stop);
    if (changed != nullptr) CloseHandle(changed);
    return Error("create directory notifier: " + systemMessage(error));
  }
  try {
    return std::unique_ptr<DirNotifier>(
        new WindowsNotifier(stop, changed, capacity > 0 ? capacity : 1));
  } catch (const std::exception& e) {  // no thread to be had
    CloseHandle(stop);
    CloseHandle(changed);
    return Error(std::string("create directory notifier: ") + e.what());
  }
}

}  // namespace pelto::platform
