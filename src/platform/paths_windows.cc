// Windows directories through std::filesystem, which speaks UTF-16 to the
// system; our paths are UTF-8.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"

// Passing a null module asks for the path of the running executable.
extern "C" __declspec(dllimport) unsigned long __stdcall GetModuleFileNameW(void* module,
                                                                            wchar_t* name,
                                                                            unsigned long size);

namespace pelto::platform {

namespace {

namespace fs = std::filesystem;

fs::path fromUtf8(const std::string& text) {
  // The bytes are taken as char8_t, so fs::path decodes them as UTF-8 and not in the active code
  // page.
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string toUtf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Error systemError(std::string_view operation, const std::string& path, std::error_code code) {
  // Only file_exists maps to kAlreadyExists, which is the code paths.h promises for an existing
  // path in makeDirectory.
  return Error(std::string(operation) + " " + path + ": " + code.message(),
               code == std::errc::file_exists ? ErrorCode::kAlreadyExists : ErrorCode::kOther,
               code.value());
}

}  // namespace

// The mode is meaningless on Windows: the directory inherits its parent's ACL.
Error makeDirectory(const std::string& path, int) {
  std::error_code code;
  bool created = fs::create_directory(fromUtf8(path), code);
  if (code) return systemError("mkdir", path, code);
  // create_directory returns false with no error when the path already exists, so file_exists is
  // raised here to produce kAlreadyExists.
  if (!created) return systemError("mkdir", path, std::make_error_code(std::errc::file_exists));
  return Error();
}

Error makeDirectories(const std::string& path, int) {
  std::error_code code;
  // When the path is already a directory, create_directories sets no error, and that counts as
  // success.
  fs::create_directories(fromUtf8(path), code);
  if (code) return systemError("mkdir", path, code);
  return Error();
}

Error changeDirectory(const std::string& path) {
  std::error_code code;
  fs::current_path(fromUtf8(path), code);
  if (code) return systemError("chdir", path, code);
  return Error();
}

Result<std::string> absolutePath(const std::string& path) {
  const fs::path native = fromUtf8(path);
  // On Windows, is_absolute needs both a drive or share and a root separator, so "\dir" and
  // "D:dir" go on to fs::absolute.
  if (native.is_absolute()) return path;
  std::error_code code;
  // Also completes "\\dir" (the current drive's root) and "D:dir" (the
  // current directory of drive D).
  const fs::path absolute = fs::absolute(native, code);
  if (code) return systemError("absolute path of", path, code);
  return toUtf8(absolute);
}

std::string executablePath() {
  std::vector<wchar_t> buffer(260);
  for (;;) {
    unsigned long n =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<unsigned long>(buffer.size()));
    if (n == 0) return "";
    // A count equal to the buffer size means the name was cut off. The buffer doubles from 260 to
    // 33280; if it is still full at that size, "" is returned.
    if (n < buffer.size()) return toUtf8(fs::path(std::wstring(buffer.data(), n)));
    if (buffer.size() >= 32768) return "";
    buffer.resize(buffer.size() * 2);
  }
}

bool isSymbolicLink(const std::string& path) {
  std::error_code error;
  // The error is ignored: a path that cannot be looked at gets a status that is not a symlink, so
  // the result is false.
  return fs::is_symlink(fs::symlink_status(fromUtf8(path), error));
}

}  // namespace pelto::platform
