// Paths and directories. The lexical operations never touch the file system;
// both path styles are available everywhere so that each can be tested on
// either platform, and the unqualified ones use the style of the host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::platform {

// Directories the agent creates for itself. Owner-only write; the group may
// enter and read (without the execute bit nobody could open what is inside),
// others nothing: the files inside carry shipped records.
inline constexpr int kDirectoryMode = 0750;

// kPosix: '/' only. kWindows: '\' and '/' both separate, output uses '\', and a
// drive ("C:") or share ("\\host\share") prefix is kept as the volume.
enum class PathStyle { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathStyle kHostPathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kHostPathStyle = PathStyle::kPosix;
#endif

// The shortest equivalent path: repeated separators folded, "." elements
// dropped, "name/.." pairs removed, ".." above a root dropped, no trailing
// separator. "" becomes ".".
std::string cleanPath(std::string_view path, PathStyle style);
// Joins with one separator and cleans; empty parts are skipped, and two empty
// parts give "".
std::string joinPath(std::string_view a, std::string_view b, PathStyle style);
// All but the last element, cleaned: "a/b/c" -> "a/b", "a" -> ".", "/a" -> "/".
std::string parentDirectory(std::string_view path, PathStyle style);
// The last element, trailing separators ignored: "a/b/" -> "b", "" -> ".",
// "/" -> "/".
std::string baseName(std::string_view path, PathStyle style);

inline std::string cleanPath(std::string_view path) { return cleanPath(path, kHostPathStyle); }
inline std::string joinPath(std::string_view a, std::string_view b) {
  return joinPath(a, b, kHostPathStyle);
}
inline std::string parentDirectory(std::string_view path) {
  return parentDirectory(path, kHostPathStyle);
}
inline std::string baseName(std::string_view path) { return baseName(path, kHostPathStyle); }

// Creates `path` and every missing parent; success when it already is a
// directory.
Error makeDirectories(const std::string& path, int mode = kDirectoryMode);
// Creates `path` only (its parent must exist); an existing path gives an error
// of code kAlreadyExists.
Error makeDirectory(const std::string& path, int mode = kDirectoryMode);
Error changeDirectory(const std::string& path);
// `path` made absolute from the current directory; an absolute path is
// returned unchanged.
Result<std::string> absolutePath(const std::string& path);
// `path` as the agent's messages name it: absolute and cleaned, so that a
// reader of the agent log needs not know the working directory a relative
// path was taken from; `path` itself when the working directory cannot be
// read.
std::string shownPath(const std::string& path);
// The absolute path of the running executable, "" if it cannot be found.
std::string executablePath();

// Whether `path` itself is a symbolic link; false when nothing can be
// looked at there.
bool isSymbolicLink(const std::string& path);

}  // namespace pelto::platform
