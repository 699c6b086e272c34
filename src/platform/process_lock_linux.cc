/*
 * Holds the process lock on Linux with flock on an open descriptor. acquire opens or creates the
 * file, takes an exclusive lock without waiting, then rewrites the file with this process's id.
 * The descriptor lives in handle_ until the destructor closes it, and closing releases the lock.
 * When another process holds the lock, holderId reads that holder's id from the same file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process_lock.h"

namespace pelto::platform {

namespace {

std::string failure(const char* operation, const std::string& path, int code) {
  return std::string(operation) + " " + path + ": " + std::strerror(code);
}

// The holder writes its id just after it locks: a reader that comes in
// between finds the file empty for a moment.
std::string holderId(int fd) {
  // It makes up to 20 reads 50 ms apart, about one second in all, before answering "unknown".
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "unknown";
}

}  // namespace

Result<std::unique_ptr<ProcessLock>> ProcessLock::acquire(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at `path`, and O_CLOEXEC keeps an exec'd program from
  // inheriting the descriptor and with it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error(failure("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) {
      std::string holder = holderId(fd);
      ::close(fd);
      return Error(path + " is locked by another agent, process id " + holder,
                   ErrorCode::kLockHeld);
    }
    ::close(fd);
    return Error(failure("lock", path, code));
  }
  const std::string id = std::to_string(currentProcessId()) + "\n";
  // Truncating first means a shorter id cannot leave trailing digits from a longer id written by
  // an earlier holder.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    const int code = errno;
    ::close(fd);
    return Error(failure("write", path, code));
  }
  return std::unique_ptr<ProcessLock>(new ProcessLock(fd));
}

ProcessLock::~ProcessLock() { ::close(static_cast<int>(handle_)); }

std::uint64_t currentProcessId() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace pelto::platform
