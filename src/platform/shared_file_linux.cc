/*
 * Implements SharedFile and the path lookups with POSIX calls. open takes a read-only,
 * close-on-exec descriptor, and every read goes through pread at an explicit offset, so the
 * kernel's file position is never used. state and stateOf turn fstat and stat into identity
 * (device, inode), size and, for an open file, the link count. Each failure becomes an Error with
 * the operation, the path and strerror's text, carrying errno both raw and mapped through
 * errorCodeOfSystem.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/shared_file.h"
#include "platform/system_error.h"

namespace pelto::platform {

namespace {

Error systemError(std::string_view operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + std::strerror(code),
               errorCodeOfSystem(code), code);
}

int fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

SharedFile::SharedFile(SharedFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      position_(std::exchange(other.position_, 0)) {}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    // Releases this object's own descriptor before taking over the other's; the source is left
    // closed at position 0, so its destructor closes nothing.
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    position_ = std::exchange(other.position_, 0);
  }
  return *this;
}

SharedFile::~SharedFile() { close(); }

Result<SharedFile> SharedFile::open(const std::string& path) {
  int descriptor;
  do {
    // A FIFO put where a followed file was would hold a blocking open until
    // a writer came, and every stop with it; on a regular file the flag
    // changes nothing. A FIFO's later reads then fail (no positioned reads).
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return systemError("open", path, errno);
  SharedFile file;
  file.path_ = path;
  file.handle_ = descriptor;
  return file;
}

bool SharedFile::isOpen() const { return handle_ >= 0; }

Result<std::size_t> SharedFile::readAt(std::int64_t offset, char* buffer, std::size_t size) const {
  for (;;) {
    // An interrupted pread is retried; a short count is returned as it is, and 0 means the offset
    // is at or past the end.
    ssize_t n = ::pread(fd(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return systemError("read", path_, errno);
  }
}

// Kept apart from the system's own file position, which a positioned read
// moves on Windows.
Result<std::size_t> SharedFile::read(char* buffer, std::size_t size) {
  Result<std::size_t> n = readAt(position_, buffer, size);
  // The position moves only on success, and only by the bytes actually read.
  if (n.ok()) position_ += static_cast<std::int64_t>(*n);
  return n;
}

Result<FileState> SharedFile::state() const {
  struct stat st;
  if (::fstat(fd(handle_), &st) != 0) return systemError("stat", path_, errno);
  FileState s;
  s.identity.volume = static_cast<std::uint64_t>(st.st_dev);
  s.identity.index = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  // A link count of 0 means the open file was unlinked; the descriptor still reads its data.
  s.deleted = st.st_nlink == 0;
  return s;
}

void SharedFile::close() {
  // The member is reset before closing, which is what makes a second close do nothing.
  if (handle_ >= 0) ::close(fd(std::exchange(handle_, -1)));
}

Result<PathState> stateOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
  return PathState{
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      static_cast<std::int64_t>(st.st_size)};
}

Result<FileIdentity> identityOf(const std::string& path) {
  Result<PathState> state = stateOf(path);
  if (!state.ok()) return state.error();
  return state->identity;
}

}  // namespace pelto::platform
