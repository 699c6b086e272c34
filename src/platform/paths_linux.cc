/*
 * POSIX side of the file-system half of paths.h, done with system calls. Each failure becomes an
 * Error carrying the operation, the path, the strerror text and errno, classified by
 * errorCodeOfSystem. makeDirectories recurses through parentDirectory, so missing parents are
 * created from the top down before the path itself. absolutePath joins a relative path to getcwd,
 * and executablePath reads /proc/self/exe.
 */
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/system_error.h"

namespace pelto::platform {

namespace {

Error systemError(std::string_view operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + strerror(code), errorCodeOfSystem(code),
               code);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error makeDirectory(const std::string& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return systemError("mkdir", path, errno);
  }
  return Error();
}

Error makeDirectories(const std::string& path, int mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return systemError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentDirectory(path);
  // Recursion stops at "." and "/", which need no creating, and at a path that is its own parent,
  // so it ends.
  if (parent != path && parent != "." && parent != "/") {
    if (Error error = makeDirectories(parent, mode)) return error;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // errno is saved first because the stat in isDirectory may overwrite it.
    int code = errno;
    // Someone else may have made it in between; that is what we wanted too.
    if (isDirectory(path)) return Error();
    return systemError("mkdir", path, code);
  }
  return Error();
}

Error changeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return systemError("chdir", path, errno);
  return Error();
}

Result<std::string> absolutePath(const std::string& path) {
  // Neither branch cleans the result. A relative path is appended to the working directory, and ""
  // returns the working directory itself.
  if (!path.empty() && path.front() == '/') return path;
  std::string current(PATH_MAX + 1, '\0');
  if (::getcwd(current.data(), current.size()) == nullptr) {
    return systemError("getcwd for", path, errno);
  }
  current.resize(strlen(current.c_str()));
  if (path.empty()) return current;
  return current + (current.back() == '/' ? "" : "/") + path;
}

std::string executablePath() {
  char buffer[PATH_MAX + 1];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

bool isSymbolicLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace pelto::platform
