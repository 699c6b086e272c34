// Standard C++ streams only: the permission bits have no meaning on Windows,
// where the file inherits its directory's ACL. Paths are UTF-8 and reach the
// system as UTF-16 through std::filesystem.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/files.h"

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
  return Error(std::string(operation) + " " + path + ": " + cause);
}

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
                   kFileTooLarge);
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

}  // namespace pelto::platform
