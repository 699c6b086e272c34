/*
 * Linux file access for the store over POSIX descriptors. Writers hold an exclusive flock() while
 * they read the size and last id and append; readers take a shared one only to read a size that no
 * append is half-way into; clearChannel truncates under the exclusive lock. Every read is a
 * positioned pread, so one descriptor serves the lock, the appends and the reads without a shared
 * file position. Descriptors open lazily and stay open until the object is destroyed.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/event_log_store.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace pelto::platform::eventstore {

namespace {

Error systemError(std::string_view operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + strerror(code), errorCodeOfSystem(code),
               code);
}

// A signal interrupting the blocking wait gives EINTR, so the call is repeated rather than
// reported as a lock failure.
int lockFile(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Holds a flock() for one scope.
class FileLock {
 public:
  // On failure held_ is false and errno is left for the caller's report; the destructor releases
  // only a lock that was taken.
  FileLock(int fd, int operation) : fd_(fd), held_(lockFile(fd, operation) == 0) {}
  ~FileLock() {
    if (held_) lockFile(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

// pread may return less than asked, so it loops; the total is short only at end of file (n == 0),
// and -1 on any error but EINTR.
ssize_t readAt(int fd, char* buffer, std::size_t size, std::int64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ReadAtFn readerOf(int fd) {
  return [fd](char* buffer, std::size_t size, std::int64_t offset) -> std::int64_t {
    return readAt(fd, buffer, size, offset);
  };
}

std::string hostName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating zero even when a long name is
  // cut off.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Fills only fields left zero or empty; one second after 1970 gives 1,000,000,000 ns / 100 +
// 116444736000000000 = 116444736010000000.
void fillWriterFields(EventRecord& record) {
  if (record.fileTime == 0) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    record.fileTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 +
                      kFileTimeUnixEpoch;
  }
  if (record.processId == 0) record.processId = static_cast<std::uint32_t>(::getpid());
  if (record.threadId == 0) record.threadId = static_cast<std::uint32_t>(::gettid());
  if (record.computer.empty()) record.computer = hostName();
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

}  // namespace

std::string defaultStoreDirectory() { return "/var/lib/pelto-eventlog"; }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

FileSizeProbe::~FileSizeProbe() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
}

// A failed open is retried on each call; once open, each call costs one fstat.
std::int64_t FileSizeProbe::size() {
  if (file_ < 0) file_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (file_ < 0) return -1;
  struct stat st;
  if (::fstat(static_cast<int>(file_), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

ChannelWriter::~ChannelWriter() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
}

Result<std::uint64_t> ChannelWriter::append(EventRecord& record) {
  if (channel_.empty()) return Error("an event needs a channel name");
  if (file_ < 0) {
    if (Error err = makeDirectories(directory_)) return err;
    file_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file_ < 0) return systemError("open", path_, errno);
  }
  FileLock lock(static_cast<int>(file_), LOCK_EX);
  if (!lock.held()) return systemError("lock", path_, errno);
  struct stat st;
  if (::fstat(static_cast<int>(file_), &st) != 0) return systemError("stat", path_, errno);
  const std::int64_t size = st.st_size;
  std::uint64_t lastId = knownLastId_;
  bool lineOpen = false;
  // A matching knownSize_ means no one wrote since our last append, so knownLastId_ stands; it
  // starts at -1, so the first append scans, and an empty or cleared file yields id 1.
  if (size != knownSize_) {
    lastId = lastRecordId(readerOf(static_cast<int>(file_)), size);
    char last = '\n';
    if (size > 0 && readAt(static_cast<int>(file_), &last, 1, size - 1) != 1)
      return systemError("read", path_, errno);
    lineOpen = last != '\n';
  }
  record.channel = channel_;
  record.recordId = lastId + 1;
  fillWriterFields(record);
  // A line left open by a writer that died is closed first, so that this
  // record stays a line of its own.
  // Appended rather than "\n" + text: GCC 12 at -O3 takes the insertion at
  // the front for an overlapping copy (GCC bug 105329, -Wrestrict).
  std::string line;
  if (lineOpen) line += '\n';
  line += encodeRecord(record);
  if (Error err = writeAll(static_cast<int>(file_), line, path_)) {
    // The file's tail is unknown after a failed or partial write, so the next append rescans.
    knownSize_ = -1;
    return err;
  }
  // Under the lock with O_APPEND the line landed at size: 400 bytes plus a 120-byte line gives
  // 520, which the next append compares with fstat.
  knownSize_ = size + static_cast<std::int64_t>(line.size());
  knownLastId_ = record.recordId;
  return record.recordId;
}

ChannelReader::~ChannelReader() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
}

bool ChannelReader::openIfPresent() {
  if (file_ >= 0) return true;
  file_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  return file_ >= 0;
}

std::int64_t ChannelReader::endOfCompleteLines() {
  if (!openIfPresent()) return 0;
  // The shared lock waits for a writer's exclusive one to be released, so the size includes no
  // half-written line; no file gives 0.
  FileLock lock(static_cast<int>(file_), LOCK_SH);
  struct stat st;
  if (::fstat(static_cast<int>(file_), &st) != 0) return 0;
  return st.st_size;
}

Error ChannelReader::readLines(std::vector<std::string>& lines, std::size_t maxBytes) {
  if (!openIfPresent()) {
    if (errno == ENOENT) return Error();
    return systemError("open", path_, errno);
  }
  struct stat st;
  if (::fstat(static_cast<int>(file_), &st) != 0) return systemError("stat", path_, errno);
  // Offset 500, a clear, then one 120-byte record: 120 < 500, so reading restarts at 0 and
  // takeCleared reports it.
  if (st.st_size < offset_) {
    offset_ = 0;
    cleared_ = true;
  }
  std::int64_t available = st.st_size - offset_;
  if (available <= 0) return Error();
  // offset_ moves past whole lines only; a trailing partial line waits for a later call.
  if (!takeCompleteLines(readerOf(static_cast<int>(file_)), available, maxBytes, offset_, lines)) {
    return systemError("read", path_, errno);
  }
  return Error();
}

Error clearChannel(const std::string& directory, std::string_view channel) {
  const std::string path = channelPath(directory, channel);
  // Without O_CREAT a missing file stays missing, and ENOENT is no error.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : systemError("open", path, errno);
  Error result;
  {
    // The inner scope releases the lock before close(), and the exclusive lock keeps the
    // truncation out of any writer's append.
    FileLock lock(fd, LOCK_EX);
    if (!lock.held()) {
      result = systemError("lock", path, errno);
    } else if (::ftruncate(fd, 0) != 0) {
      result = systemError("truncate", path, errno);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace pelto::platform::eventstore
