/*
 * Linux side of private_directory.h. Privacy here is only the 0750 mode set at creation, so
 * protectDirectory changes nothing and directoryAccess reports the permission bits.
 * makePrivateDirectories creates missing parents through makeDirectories, then the last directory
 * through makePrivateDirectory.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/paths.h"
#include "platform/private_directory.h"
#include "platform/system_error.h"

namespace pelto::platform {

Error makePrivateDirectory(const std::string& path) { return makeDirectory(path, kDirectoryMode); }

Error makePrivateDirectories(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
  const std::string parent = parentDirectory(path);
  if (parent != path) {
    if (Error error = makeDirectories(parent)) return error;
  }
  Error error = makePrivateDirectory(path);
  // Someone else may have made it in between.
  if (error.code() == ErrorCode::kAlreadyExists && ::stat(path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return Error();
  }
  return error;
}

Result<DirectoryProtection> protectDirectory(const std::string&) { return DirectoryProtection{}; }

Result<std::string> directoryAccess(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error("stat " + path + ": " + strerror(errno), errorCodeOfSystem(errno), errno);
  }
  char text[8];
  // 07777 keeps the setuid, setgid, sticky and permission bits and drops the file type. "%04o"
  // gives four digits, such as "0750", plus the NUL within 8 bytes.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(text);
}

}  // namespace pelto::platform
