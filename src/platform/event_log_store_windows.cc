/*
 * Windows file access for the store over shared handles. Reads and writes are placed by an
 * OVERLAPPED offset instead of a file position, and a LockFileEx range of one byte far past the
 * data stands in for flock(): exclusive while a writer reads the last id and writes at the size it
 * read, shared while a reader takes a size, and exclusive while clearChannel truncates. Handles
 * open lazily and stay open until destruction.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/event_log_store.h"
#include "platform/host_name.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace pelto::platform::eventstore {

namespace {

// Windows locks are mandatory: a locked range cannot be read through another
// handle. Writers therefore lock one byte far past any data, which serves as
// the channel's lock and leaves every line readable.
constexpr DWORD kLockOffsetHigh = 0x40000000;

// The bytes are taken as UTF-8 and widened through std::filesystem::path, so the wide API receives
// non-ASCII names intact.
std::wstring toWide(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

// The members' -1 default is the same value as INVALID_HANDLE_VALUE, so file_ == -1 means no
// handle.
HANDLE handleOf(std::intptr_t file) { return reinterpret_cast<HANDLE>(file); }

Error systemError(std::string_view operation, const std::string& path, DWORD code) {
  return Error(std::string(operation) + " " + path + ": " +
                   std::system_category().message(static_cast<int>(code)),
               errorCodeOfSystem(static_cast<int>(code)), static_cast<int>(code));
}

// Holds the channel's lock for one scope; shared or exclusive.
class FileLock {
 public:
  // Locks one byte at offset 0x40000000 << 32 = 2^62. Without LOCKFILE_FAIL_IMMEDIATELY the call
  // waits until granted; the error code is saved at once, before later calls can overwrite it.
  FileLock(HANDLE file, bool exclusive) : file_(file) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    held_ = LockFileEx(file_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at) != 0;
    if (!held_) code_ = GetLastError();
  }
  ~FileLock() {
    if (!held_) return;
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    // The unlock must name the same offset and length as the lock for the range to be released.
    UnlockFileEx(file_, 0, 1, 0, &at);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }
  DWORD code() const { return code_; }

 private:
  HANDLE file_;
  bool held_ = false;
  DWORD code_ = 0;
};

// Every share mode: the agent must never stand in a writer's way, nor a
// writer in the way of a test that removes the store.
HANDLE openShared(const std::string& path, DWORD access, DWORD disposition) {
  // OPEN_ALWAYS creates a missing file, OPEN_EXISTING fails on one; on failure callers read
  // GetLastError next.
  return CreateFileW(toWide(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool sizeOf(HANDLE file, std::int64_t& size) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(file, &value)) return false;
  size = value.QuadPart;
  return true;
}

// Reads up to `size` bytes at `offset`; -1 on failure.
std::int64_t readAt(HANDLE file, char* buffer, std::size_t size, std::int64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::int64_t where = offset + static_cast<std::int64_t>(done);
    at.Offset = static_cast<DWORD>(where & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    // Each ReadFile takes at most 1 GiB so the count fits a DWORD: a 3 GiB read takes three calls.
    // ERROR_HANDLE_EOF and a zero count both end the loop with a short total.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 30));
    DWORD n = 0;
    if (!ReadFile(file, buffer + done, want, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return static_cast<std::int64_t>(done);
}

ReadAtFn readerOf(HANDLE file) {
  return [file](char* buffer, std::size_t size, std::int64_t offset) {
    return readAt(file, buffer, size, offset);
  };
}

void fillWriterFields(EventRecord& record) {
  if (record.fileTime == 0) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    record.fileTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 +
                      kFileTimeUnixEpoch;
  }
  if (record.processId == 0) record.processId = GetCurrentProcessId();
  if (record.threadId == 0) record.threadId = GetCurrentThreadId();
  // A failed or empty host-name lookup falls back to "localhost".
  if (record.computer.empty()) {
    Result<std::string> name = hostName();
    record.computer = name.ok() && !name->empty() ? *name : "localhost";
  }
}

// The handle is not in append mode, so the offset places the data; append passes the size read
// under the lock, which is the end. A short write continues at the advanced offset.
Error writeAt(HANDLE file, std::string_view data, std::int64_t offset, const std::string& path) {
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &n, &at)) {
      return systemError("write", path, GetLastError());
    }
    data.remove_prefix(n);
    offset += n;
  }
  return Error();
}

}  // namespace

// ProgramData on the drive Windows is on, found without the environment:
// Wine hands services another %ProgramData% than other programs, and the
// agent as a service must meet the operator's tool in one place.
std::string defaultStoreDirectory() {
  wchar_t windows[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  std::string drive = "C:";
  // A path of MAX_PATH or more, or one without a drive letter, keeps "C:"; D:\Windows gives
  // D:\ProgramData\pelto-eventlog.
  if (length >= 2 && length < MAX_PATH && windows[1] == L':') {
    drive = std::string(1, static_cast<char>(windows[0])) + ":";
  }
  return drive + "\\ProgramData\\pelto-eventlog";
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

ChannelWriter::~ChannelWriter() {
  if (file_ != -1) CloseHandle(handleOf(file_));
}

Result<std::uint64_t> ChannelWriter::append(EventRecord& record) {
  if (channel_.empty()) return Error("an event needs a channel name");
  if (file_ == -1) {
    if (Error err = makeDirectories(directory_)) return err;
    HANDLE opened = openShared(path_, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (opened == INVALID_HANDLE_VALUE) return systemError("open", path_, GetLastError());
    file_ = reinterpret_cast<std::intptr_t>(opened);
  }
  HANDLE file = handleOf(file_);
  // Taken before the size is read, so no other writer can append or take the same id until the
  // write below is done.
  FileLock lock(file, true);
  if (!lock.held()) return systemError("lock", path_, lock.code());
  std::int64_t size = 0;
  if (!sizeOf(file, size)) return systemError("stat", path_, GetLastError());
  std::uint64_t lastId = knownLastId_;
  bool lineOpen = false;
  // knownSize_ starts at -1, so the first append scans; a size differing from ours means another
  // writer or a clear came between, and lastRecordId rescans.
  if (size != knownSize_) {
    lastId = lastRecordId(readerOf(file), size);
    char last = '\n';
    if (size > 0 && readAt(file, &last, 1, size - 1) != 1) {
      return systemError("read", path_, GetLastError());
    }
    // A last byte other than a line feed marks a line a dead writer left open; an empty file keeps
    // '\n', so nothing is prepended.
    lineOpen = last != '\n';
  }
  record.channel = channel_;
  record.recordId = lastId + 1;
  fillWriterFields(record);
  std::string line;
  if (lineOpen) line += '\n';
  line += encodeRecord(record);
  if (Error err = writeAt(file, line, size, path_)) {
    // The bytes past size are unknown after a failed write, so the next append rescans.
    knownSize_ = -1;
    return err;
  }
  knownSize_ = size + static_cast<std::int64_t>(line.size());
  knownLastId_ = record.recordId;
  return record.recordId;
}

ChannelReader::~ChannelReader() {
  if (file_ != -1) CloseHandle(handleOf(file_));
}

FileSizeProbe::~FileSizeProbe() {
  if (file_ != -1) CloseHandle(handleOf(file_));
}

std::int64_t FileSizeProbe::size() {
  if (file_ == -1) {
    // Until the file appears, each call retries the open and returns -1.
    HANDLE opened = openShared(path_, GENERIC_READ, OPEN_EXISTING);
    if (opened == INVALID_HANDLE_VALUE) return -1;
    file_ = reinterpret_cast<std::intptr_t>(opened);
  }
  std::int64_t size = 0;
  if (!sizeOf(handleOf(file_), size)) return -1;
  return size;
}

bool ChannelReader::openIfPresent() {
  if (file_ != -1) return true;
  HANDLE opened = openShared(path_, GENERIC_READ, OPEN_EXISTING);
  // Fails with GetLastError untouched, which readLines reads next to tell a missing file from
  // another failure.
  if (opened == INVALID_HANDLE_VALUE) return false;
  file_ = reinterpret_cast<std::intptr_t>(opened);
  return true;
}

std::int64_t ChannelReader::endOfCompleteLines() {
  if (!openIfPresent()) return 0;
  // Waits while a writer holds the exclusive lock byte, so the size includes no half-written line;
  // no file gives 0.
  FileLock lock(handleOf(file_), false);
  std::int64_t size = 0;
  if (!sizeOf(handleOf(file_), size)) return 0;
  return size;
}

Error ChannelReader::readLines(std::vector<std::string>& lines, std::size_t maxBytes) {
  if (!openIfPresent()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error();
    return systemError("open", path_, code);
  }
  HANDLE file = handleOf(file_);
  std::int64_t size = 0;
  if (!sizeOf(file, size)) return systemError("stat", path_, GetLastError());
  // A size below the offset means a clear; reading restarts at 0 and takeCleared reports it.
  if (size < offset_) {
    offset_ = 0;
    cleared_ = true;
  }
  std::int64_t available = size - offset_;
  if (available <= 0) return Error();
  if (!takeCompleteLines(readerOf(file), available, maxBytes, offset_, lines)) {
    return systemError("read", path_, GetLastError());
  }
  return Error();
}

Error clearChannel(const std::string& directory, std::string_view channel) {
  const std::string path = channelPath(directory, channel);
  HANDLE file = openShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error();
    return systemError("open", path, code);
  }
  Error result;
  {
    FileLock lock(file, true);
    LARGE_INTEGER start{};
    if (!lock.held()) {
      result = systemError("lock", path, lock.code());
    } else if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(file) == 0) {
      result = systemError("truncate", path, GetLastError());
    }
  }
  CloseHandle(file);
  return result;
}

}  // namespace pelto::platform::eventstore
