#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process_lock.h"

namespace pelto::platform {

namespace {

// A locked range cannot be read by others on Windows: the lock covers one
// byte far beyond the process id text, which stays readable.
constexpr DWORD kLockedOffsetHigh = 1;

std::wstring toWide(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

std::string failure(const char* operation, const std::string& path, DWORD code) {
  return std::string(operation) + " " + path + ": " +
         std::system_category().message(static_cast<int>(code));
}

// The holder writes its id just after it locks: a reader that comes in
// between finds the file empty for a moment.
std::string holderId(HANDLE file) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buffer[32];
    DWORD read = 0;
    OVERLAPPED at{};
    std::string text;
    if (ReadFile(file, buffer, sizeof buffer - 1, &read, &at)) text.assign(buffer, read);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "unknown";
}

}  // namespace

Result<std::unique_ptr<ProcessLock>> ProcessLock::acquire(const std::string& path) {
  HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error(failure("open", path, GetLastError()));
  OVERLAPPED range{};
  range.OffsetHigh = kLockedOffsetHigh;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      std::string holder = holderId(file);
      CloseHandle(file);
      return Error(path + " is locked by another agent, process id " + holder,
                   ErrorCode::kLockHeld);
    }
    CloseHandle(file);
    return Error(failure("lock", path, code));
  }
  const std::string id = std::to_string(currentProcessId()) + "\n";
  DWORD written = 0;
  OVERLAPPED start{};
  if (!WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, &start) ||
      written != id.size()) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return Error(failure("write", path, code));
  }
  // A longer id left by an earlier holder is cut off.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(id.size());
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return Error(failure("write", path, code));
  }
  return std::unique_ptr<ProcessLock>(new ProcessLock(reinterpret_cast<std::intptr_t>(file)));
}

ProcessLock::~ProcessLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::uint64_t currentProcessId() { return GetCurrentProcessId(); }

}  // namespace pelto::platform
