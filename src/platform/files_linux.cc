#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/system_error.h"

namespace pelto::platform {

namespace {

Error systemError(std::string_view operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + strerror(code), errorCodeOfSystem(code),
               code);
}

// Closes on every way out; a close failure after a write is reported by
// closeChecked() instead.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  int closeChecked() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return systemError("open", path, errno);

  auto tooLarge = [&] {
    return Error("read " + path + ": file is larger than the limit of " + std::to_string(maxBytes) +
                     " bytes",
                 ErrorCode::kFileTooLarge);
  };
  std::string content;
  struct stat st;
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge();
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  // The size seen above is only a hint: the file may grow while it is read.
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Error writeFileWithMode(const std::string& path, std::string_view content, int mode) {
  const mode_t bits = static_cast<mode_t>(mode) & 07777;
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits));
  if (file.get() < 0) return systemError("open", path, errno);
  // open() applies the mode only when it creates the file, and through the
  // umask; a file left with wider bits (by an older version or by hand) is
  // narrowed here, before the new content is in it.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return systemError("stat", path, errno);
  if ((st.st_mode & 07777) != bits && ::fchmod(file.get(), bits) != 0) {
    return systemError("chmod", path, errno);
  }
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (file.closeChecked() != 0) return systemError("close", path, errno);
  return Error();
}

Error createOrNarrowFile(const std::string& path, int mode) {
  const mode_t bits = static_cast<mode_t>(mode) & 07777;
  struct stat st;
  // Opening a pipe for writing would wait for its reader.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Error();
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, bits));
  if (file.get() < 0) return systemError("open", path, errno);
  if (::fstat(file.get(), &st) != 0) return systemError("stat", path, errno);
  const mode_t now = st.st_mode & 07777;
  if (S_ISREG(st.st_mode) && (now & ~bits) != 0 && ::fchmod(file.get(), now & bits) != 0) {
    return systemError("chmod", path, errno);
  }
  return Error();
}

Error replaceFile(const std::string& path, std::string_view content, int mode) {
  const mode_t bits = static_cast<mode_t>(mode) & 07777;
  std::string temporary = path + ".XXXXXX";
  // mkostemp creates the file exclusively, owner-only; the final bits are
  // set before any content is in it.
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return systemError("create", temporary, errno);
  auto failed = [&](std::string_view operation, int code) {
    ::unlink(temporary.c_str());
    return systemError(operation, temporary, code);
  };
  if (::fchmod(file.get(), bits) != 0) return failed("chmod", errno);
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // On disk before the name points at it: a crash must not leave the name
  // on an empty file.
  if (::fsync(file.get()) != 0) return failed("sync", errno);
  if (file.closeChecked() != 0) return failed("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return systemError("rename", path, code);
  }
  return Error();
}

Error RewrittenFile::open() {
  const mode_t bits = static_cast<mode_t>(mode_) & 07777;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, bits);
  if (fd < 0) return systemError("open", path_, errno);
  handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    close();
    return systemError("stat", path_, code);
  }
  if ((st.st_mode & 07777) != bits && ::fchmod(fd, bits) != 0) {
    const int code = errno;
    close();
    return systemError("chmod", path_, code);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  return Error();
}

Error RewrittenFile::rewrite(std::string_view content) {
  if (handle_ >= 0) {
    // A file deleted (or replaced) under its name would take the rewrites
    // where nobody reads them: the name is opened again instead. The size
    // is read anew: another writer of the same file may have made it longer.
    struct stat st;
    if (::fstat(static_cast<int>(handle_), &st) != 0 || st.st_nlink == 0) {
      close();
    } else {
      size_ = static_cast<std::uint64_t>(st.st_size);
    }
  }
  if (handle_ < 0) {
    if (Error error = open()) return error;
  }
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close();
      return systemError("write", path_, code);
    }
    done += static_cast<std::size_t>(n);
  }
  if (content.size() < size_ && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    const int code = errno;
    close();
    return systemError("truncate", path_, code);
  }
  size_ = content.size();
  return Error();
}

void RewrittenFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace pelto::platform
