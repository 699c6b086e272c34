/*
 * Implements SharedFile and the path lookups with Win32 calls. UTF-8 paths are converted to UTF-16
 * for CreateFileW and opened with every sharing mode. Reads are ReadFile calls given an OVERLAPPED
 * offset on a synchronous handle. state joins GetFileInformationByHandle with the delete-pending
 * flag. The HANDLE is held in the intptr_t member, with -1 meaning closed, and errors carry the
 * system's message for GetLastError's code.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string_view>
#include <utility>

#include "platform/shared_file.h"
#include "platform/system_error.h"

namespace pelto::platform {

namespace {

// Every sharing mode: the writer may go on appending, rename the file away
// or delete it while we read.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Converts in two passes, measuring and then writing; empty input, or text the system refuses
// (size 0), yields an empty string.
std::wstring toWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  }
  return out;
}

// The reverse conversion, used for system messages, with the same two passes and the same empty
// result on failure.
std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

// The system's text for `code`, without the line break it ends with.
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // FormatMessageW allocates the buffer itself, so it is handed back with LocalFree whether or not
  // any text came out.
  DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = size > 0 && buffer != nullptr ? toUtf8(std::wstring_view(buffer, size)) : "";
  if (buffer != nullptr) LocalFree(buffer);
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  // An unknown code or a message of blanks only falls back to the code's decimal number.
  if (first == std::string::npos) return "Windows error " + std::to_string(code);
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

Error systemError(std::string_view operation, const std::string& path, DWORD code) {
  const int number = static_cast<int>(code);
  return Error(std::string(operation) + " " + path + ": " + systemMessage(code),
               errorCodeOfSystem(number), number);
}

HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

FileIdentity identityFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  // The file index comes as two DWORDs; high << 32 | low rebuilds it, so high 1 and low 2 give
  // 4294967298.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

SharedFile::SharedFile(SharedFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      position_(std::exchange(other.position_, 0)) {}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    position_ = std::exchange(other.position_, 0);
  }
  return *this;
}

SharedFile::~SharedFile() { close(); }

Result<SharedFile> SharedFile::open(const std::string& path) {
  // OPEN_EXISTING never creates the file, so a missing one fails with the system's not-found code.
  HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemError("open", path, GetLastError());
  SharedFile file;
  file.path_ = path;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  return file;
}

// -1 is the bit pattern of INVALID_HANDLE_VALUE, which open never stores.
bool SharedFile::isOpen() const { return handle_ != -1; }

Result<std::size_t> SharedFile::readAt(std::int64_t offset, char* buffer, std::size_t size) const {
  OVERLAPPED at{};
  // Splits the 64-bit offset into OVERLAPPED's halves: offset 4294967300 gives Offset 4 and
  // OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD n = 0;
  // ReadFile takes a DWORD count; capping at 1 GiB keeps the cast exact, and a larger request just
  // comes back short for the caller to repeat.
  const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!ReadFile(asHandle(handle_), buffer, want, &n, &at)) {
    const DWORD code = GetLastError();
    // A positioned read at or past the end reports ERROR_HANDLE_EOF; it becomes the same 0 that
    // pread gives on Linux.
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return systemError("read", path_, code);
  }
  return static_cast<std::size_t>(n);
}

// Kept apart from the system's own file position, which a positioned read
// moves on Windows.
Result<std::size_t> SharedFile::read(char* buffer, std::size_t size) {
  Result<std::size_t> n = readAt(position_, buffer, size);
  if (n.ok()) position_ += static_cast<std::int64_t>(*n);
  return n;
}

Result<FileState> SharedFile::state() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(asHandle(handle_), &info)) {
    return systemError("stat", path_, GetLastError());
  }
  FileState s;
  s.identity = identityFrom(info);
  s.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
  FILE_STANDARD_INFO standard{};
  // If this query fails, deleted stays false unless the link count below says otherwise.
  if (GetFileInformationByHandleEx(asHandle(handle_), FileStandardInfo, &standard,
                                   sizeof standard)) {
    s.deleted = standard.DeletePending != FALSE;
  }
  // Where the file system deletes at once (POSIX semantics), the name is gone
  // and no link is left.
  if (info.nNumberOfLinks == 0) s.deleted = true;
  return s;
}

void SharedFile::close() {
  // The member is reset before CloseHandle runs, so a second close does nothing.
  if (handle_ != -1) CloseHandle(asHandle(std::exchange(handle_, -1)));
}

Result<PathState> stateOf(const std::string& path) {
  // Attribute access only, with every sharing mode: looking must not get in
  // the writer's way either. The size comes through a handle: the one in
  // the directory entry lags while another process writes.
  HANDLE h = CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // FILE_FLAG_BACKUP_SEMANTICS above lets a directory be opened too, so a directory path yields a
  // state rather than an error.
  if (h == INVALID_HANDLE_VALUE) return systemError("stat", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != FALSE;
  // GetLastError is read before CloseHandle, which could replace it.
  const DWORD code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return systemError("stat", path, code);
  return PathState{identityFrom(info),
                   static_cast<std::int64_t>(
                       (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow)};
}

Result<FileIdentity> identityOf(const std::string& path) {
  Result<PathState> state = stateOf(path);
  if (!state.ok()) return state.error();
  return state->identity;
}

}  // namespace pelto::platform
