// Whole-file reads and writes through the standard C++ streams; the
// rewritten file through the system, for its sharing modes. The permission
// bits have no meaning on Windows, where a file inherits its directory's
// ACL. Paths are UTF-8 and reach the system as UTF-16 through
// std::filesystem.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/files.h"
#include "platform/random_id.h"
#include "platform/system_error.h"

namespace pelto::platform {

namespace {

namespace fs = std::filesystem;

fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The C runtime under the streams sets errno on most failures; when it did
// not, say at least what failed.
Error streamError(std::string_view operation, const std::string& path) {
  int code = errno;
  std::string cause = code != 0 ? std::generic_category().message(code) : "failed";
  // errno numbers, not Win32 codes: the condition comes from the portable
  // equivalence, never from errorCodeOfSystem.
  const bool missing = code != 0 && std::generic_category().default_error_condition(code) ==
                                        std::errc::no_such_file_or_directory;
  return Error(std::string(operation) + " " + path + ": " + cause,
               missing ? ErrorCode::kNotFound : ErrorCode::kOther, code);
}

Error windowsError(std::string_view operation, const std::string& path, DWORD code) {
  const int number = static_cast<int>(code);
  return Error(std::string(operation) + " " + path + ": " + std::system_category().message(number),
               errorCodeOfSystem(number), number);
}

HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  errno = 0;
  std::ifstream file(fromUtf8(path), std::ios::in | std::ios::binary);
  if (!file.is_open()) return streamError("open", path);

  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    errno = 0;
    file.read(buffer, sizeof buffer);
    std::streamsize n = file.gcount();
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
      return Error("read " + path + ": file is larger than the limit of " +
                       std::to_string(maxBytes) + " bytes",
                   ErrorCode::kFileTooLarge);
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (file.eof()) break;
    if (!file) return streamError("read", path);
  }
  return content;
}

Error writeFileWithMode(const std::string& path, std::string_view content, int) {
  errno = 0;
  std::ofstream file(fromUtf8(path), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return streamError("open", path);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) return streamError("write", path);
  file.close();
  if (file.fail()) return streamError("close", path);
  return Error();
}

Error createOrNarrowFile(const std::string&, int) { return Error(); }

Error replaceFile(const std::string& path, std::string_view content, int) {
  Result<std::string> suffix = randomBytes(6);
  if (!suffix.ok()) return suffix.error();
  std::string temporary = path + ".";
  for (unsigned char c : *suffix) temporary += "0123456789abcdef"[c % 16];
  // CREATE_NEW fails on whatever already has the name, a link included.
  HANDLE file = CreateFileW(fromUtf8(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return windowsError("create", temporary, GetLastError());
  auto failed = [&](std::string_view operation, DWORD code) {
    DeleteFileW(fromUtf8(temporary).c_str());
    return windowsError(operation, temporary, code);
  };
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return failed("write", code);
    }
    data += written;
    left -= written;
  }
  if (!FlushFileBuffers(file)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return failed("sync", code);
  }
  if (!CloseHandle(file)) return failed("close", GetLastError());
  if (!MoveFileExW(fromUtf8(temporary).c_str(), fromUtf8(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(fromUtf8(temporary).c_str());
    return windowsError("rename", path, code);
  }
  return Error();
}

Error RewrittenFile::open() {
  HANDLE file = CreateFileW(fromUtf8(path_).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return windowsError("open", path_, GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(file);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    const DWORD code = GetLastError();
    close();
    return windowsError("stat", path_, code);
  }
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return Error();
}

Error RewrittenFile::rewrite(std::string_view content) {
  if (handle_ != -1) {
    // A file deleted under its name would take the rewrites where nobody
    // reads them: closing it lets the deletion finish, and the name is
    // opened again. The size is read anew: another writer of the same file
    // may have made it longer.
    FILE_STANDARD_INFO info;
    if (!GetFileInformationByHandleEx(asHandle(handle_), FileStandardInfo, &info, sizeof info) ||
        info.DeletePending) {
      close();
    } else {
      size_ = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
    }
  }
  if (handle_ == -1) {
    if (Error error = open()) return error;
  }
  const HANDLE file = asHandle(handle_);
  const auto failed = [&](std::string_view operation) {
    const DWORD code = GetLastError();
    close();
    return windowsError(operation, path_, code);
  };
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return failed("seek");
  std::size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 30));
    DWORD written = 0;
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr)) return failed("write");
    done += written;
  }
  if (content.size() < size_ && !SetEndOfFile(file)) return failed("truncate");
  size_ = content.size();
  return Error();
}

void RewrittenFile::close() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
}

}  // namespace pelto::platform
