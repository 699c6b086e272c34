// Files read while their writers go on writing, renaming and deleting them:
// the followed log files. On Windows the file is opened with read, write and
// delete sharing, so that holding it open never blocks the application's own
// rotation or deletion; on Linux a plain open already allows all of that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pelto::platform {

// Tells whether two opens reached the same file: a file re-created under the
// same name has another identity.
struct FileIdentity {
  std::uint64_t volume = 0;  // Linux: device; Windows: volume serial number
  std::uint64_t index = 0;   // Linux: inode; Windows: file index
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileState {
  FileIdentity identity;
  std::int64_t size = 0;
  // No name leads to the file any more (Linux: unlinked; Windows: delete
  // pending, the name is released once the last handle closes).
  bool deleted = false;
};

class SharedFile {
 public:
  SharedFile() = default;
  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile();

  // Opens `path` (UTF-8) for reading. Failures read "open <path>: <cause>";
  // a missing file or directory on the way has code kNotFound.
  static Result<SharedFile> open(const std::string& path);

  bool isOpen() const;
  // Reads up to `size` bytes starting at `offset`; 0 at or past the end.
  // REQUIRES: isOpen()
  Result<std::size_t> readAt(std::int64_t offset, char* buffer, std::size_t size) const;
  // Reads up to `size` bytes from the sequential position (0 after open)
  // and advances it; readAt() leaves that position alone.
  // REQUIRES: isOpen()
  Result<std::size_t> read(char* buffer, std::size_t size);
  // REQUIRES: isOpen()
  Result<FileState> state() const;
  // Idempotent.
  void close();

 private:
  std::string path_;           // for messages
  std::intptr_t handle_ = -1;  // Linux: descriptor; Windows: HANDLE
  std::int64_t position_ = 0;  // of read()
};

// What `path` names now, read without keeping it open.
struct PathState {
  FileIdentity identity;
  std::int64_t size = 0;  // current, even while another process writes
};

// The identity and size of whatever `path` names now; code kNotFound when
// nothing is there. One system call on Linux: what an idle follower pays
// per look at its file.
Result<PathState> stateOf(const std::string& path);
// stateOf(path)'s identity.
Result<FileIdentity> identityOf(const std::string& path);

}  // namespace pelto::platform
