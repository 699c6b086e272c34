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

// The id of the last record that decodes, reading the file backwards from
// `size`; 0 when there is none. Lines that do not decode (a writer that died
// half-way, say) are passed over.
std::uint64_t lastRecordId(int fd, std::int64_t size) {
  constexpr std::int64_t kBlock = 64 * 1024;
  // The file's bytes from `pos` on, up to the end of the last line not yet
  // examined. Bytes after the last "\n" belong to no complete line.
  std::string tail;
  std::int64_t pos = size;
  while (pos > 0) {
    std::int64_t chunk = std::min(kBlock, pos);
    pos -= chunk;
    std::string block(static_cast<std::size_t>(chunk), '\0');
    if (readAt(fd, block.data(), block.size(), pos) != chunk) return 0;
    tail.insert(0, block);
    for (;;) {
      std::size_t end = tail.rfind('\n');
      if (end == std::string::npos) break;
      std::size_t previous = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
      if (previous == std::string::npos && pos > 0) break;  // starts in a block not read yet
      std::size_t start = previous == std::string::npos ? 0 : previous + 1;
      Result<EventRecord> record = decodeRecord(std::string_view(tail).substr(start, end - start));
      if (record) return record->recordId;
      tail.resize(start);
    }
  }
  return 0;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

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

Result<std::uint64_t> appendEvent(const std::string& directory, EventRecord& record) {
  ChannelWriter writer(directory, record.channel);
  return writer.append(record);
}

ChannelWriter::ChannelWriter(std::string directory, std::string channel)
    : directory_(std::move(directory)),
      channel_(std::move(channel)),
      path_(channelPath(directory_, channel_)) {}

ChannelWriter::~ChannelWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> ChannelWriter::append(EventRecord& record) {
  if (channel_.empty()) return Error("an event needs a channel name");
  if (fd_ < 0) {
    if (Error err = makeDirectories(directory_)) return err;
    fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return systemError("open", path_, errno);
  }
  FileLock lock(fd_, LOCK_EX);
  if (!lock.held()) return systemError("lock", path_, errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return systemError("stat", path_, errno);
  const std::int64_t size = st.st_size;
  std::uint64_t lastId = knownLastId_;
  bool lineOpen = false;
  if (size != knownSize_) {
    lastId = lastRecordId(fd_, size);
    char last = '\n';
    if (size > 0 && readAt(fd_, &last, 1, size - 1) != 1) return systemError("read", path_, errno);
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
  if (Error err = writeAll(fd_, line, path_)) {
    knownSize_ = -1;
    return err;
  }
  knownSize_ = size + static_cast<std::int64_t>(line.size());
  knownLastId_ = record.recordId;
  return record.recordId;
}

ChannelReader::ChannelReader(std::string path) : path_(std::move(path)) {}

ChannelReader::~ChannelReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool ChannelReader::openIfPresent() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

std::int64_t ChannelReader::endOfCompleteLines() {
  if (!openIfPresent()) return 0;
  FileLock lock(fd_, LOCK_SH);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return st.st_size;
}

void ChannelReader::seek(std::int64_t offset) { offset_ = offset; }

void ChannelReader::seekAfterRecord(std::uint64_t recordId) {
  offset_ = 0;
  std::vector<std::string> lines;
  for (;;) {
    std::int64_t batchStart = offset_;
    lines.clear();
    if (readLines(lines) || lines.empty()) return;
    std::int64_t lineStart = batchStart;
    for (const std::string& line : lines) {
      Result<EventRecord> record = decodeRecord(line);
      if (record && record->recordId > recordId) {
        offset_ = lineStart;
        return;
      }
      lineStart += static_cast<std::int64_t>(line.size()) + 1;
    }
  }
}

Error ChannelReader::readLines(std::vector<std::string>& lines, std::size_t maxBytes) {
  if (!openIfPresent()) {
    if (errno == ENOENT) return Error();
    return systemError("open", path_, errno);
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return systemError("stat", path_, errno);
  if (st.st_size < offset_) offset_ = 0;
  std::int64_t available = st.st_size - offset_;
  if (available <= 0) return Error();
  std::size_t want = std::max<std::size_t>(maxBytes, 1);
  std::string buffer;
  std::size_t lastNewline;
  for (;;) {
    std::size_t size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(want), available));
    buffer.resize(size);
    ssize_t n = readAt(fd_, buffer.data(), size, offset_);
    if (n < 0) return systemError("read", path_, errno);
    buffer.resize(static_cast<std::size_t>(n));
    lastNewline = buffer.rfind('\n');
    if (lastNewline != std::string::npos) break;
    // One line longer than a batch: read further, unless this is all there
    // is and the line is still being written.
    if (static_cast<std::int64_t>(n) >= available) return Error();
    want *= 2;
  }
  std::string_view complete(buffer.data(), lastNewline);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = complete.find('\n', start);
    lines.emplace_back(complete.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  offset_ += static_cast<std::int64_t>(lastNewline) + 1;
  return Error();
}

}  // namespace pelto::platform::eventstore
