// Whole-file reads and writes for the small files the agent owns or is
// handed (the configuration and its backup copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pelto::platform {

// Reads the whole file. Failures read "open <path>: <cause>" or
// "read <path>: <cause>"; a file longer than `maxBytes` is refused (kind
// kFileTooLarge) before it is read into memory.
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

// Writes `content` byte for byte to `path`, creating or truncating it, and
// leaves it with permission bits `mode` even when it existed with others.
// Failures read "<operation> <path>: <cause>". Windows ignores `mode`.
Error writeFileWithMode(const std::string& path, std::string_view content, int mode);

// Makes sure a regular file the agent appends to exists with no more than
// permission bits `mode`: creates `path` empty with them when nothing is
// there (the umask may narrow them further), and takes from an existing
// regular file every bit `mode` lacks, never adding one, so that a file left
// wider by an older version is narrowed. Something other than a regular file
// at `path` (a terminal, a pipe) is left as it is. Failures read
// "<operation> <path>: <cause>". Windows does nothing: there a file takes
// its directory's access list.
Error createOrNarrowFile(const std::string& path, int mode);

// Puts a file holding `content`, with permission bits `mode` from the
// start, in place of whatever is at `path`: the content goes to a new file
// beside it (created exclusively, so never through a link someone planted),
// which is then renamed over `path`. A symbolic link at `path` is replaced,
// never written through, and a reader sees the old content or the new, never
// a part. Failures read "<operation> <path>: <cause>" and leave no temporary
// file behind. Windows ignores `mode`.
Error replaceFile(const std::string& path, std::string_view content, int mode);

// A small file rewritten whole again and again while it stays open: a
// reading position saved every few records. Truncating a file and writing it
// anew makes some file systems (ext4) start writing it to disk at once, which
// costs about a millisecond; changing the bytes in place costs microseconds.
// A process killed at any moment leaves the last rewrite in the file.
class RewrittenFile {
 public:
  // Nothing is opened before the first rewrite.
  RewrittenFile(std::string path, int mode) : path_(std::move(path)), mode_(mode) {}
  ~RewrittenFile() { close(); }
  RewrittenFile(const RewrittenFile&) = delete;
  RewrittenFile& operator=(const RewrittenFile&) = delete;

  // Makes `content` the file's whole content, opening (and creating) the
  // file first when it is not open; permission bits as writeFileWithMode.
  // Failures read "<operation> <path>: <cause>" and close the file, so that
  // the next rewrite opens it again. The file is shared for reading,
  // writing and deleting while open; one deleted meanwhile is created
  // again, and one that another writer rewrote longer is cut to `content`.
  Error rewrite(std::string_view content);
  // Idempotent.
  void close();

 private:
  Error open();

  const std::string path_;
  const int mode_;
  std::intptr_t handle_ = -1;  // Linux: descriptor; Windows: HANDLE
  std::uint64_t size_ = 0;     // of the file when last seen
};

}  // namespace pelto::platform
