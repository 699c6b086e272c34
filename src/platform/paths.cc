// The lexical half of paths.h, shared by both platforms.
#include "platform/paths.h"

#include <vector>

namespace pelto::platform {

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

char separator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume prefix: "C:" or "\\host\share"; 0 on POSIX.
size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  // A share needs two leading separators, a third character that is not one, and room for a host
  // and a share: "\\h\s" is the shortest, at five characters. For "\\host\share\x", hostEnd stops
  // at 6, shareStart is 7 and shareEnd stops at 12, so the volume is "\\host\share".
  if (path.size() < 5 || !isSeparator(path[0], style) || !isSeparator(path[1], style) ||
      isSeparator(path[2], style)) {
    return 0;
  }
  size_t hostEnd = 2;
  while (hostEnd < path.size() && !isSeparator(path[hostEnd], style)) ++hostEnd;
  size_t shareStart = hostEnd + 1;
  // An empty share name, as in "\\host\" or "\\host\\x", means there is no volume, so 0 is
  // returned.
  if (shareStart >= path.size() || isSeparator(path[shareStart], style)) return 0;
  size_t shareEnd = shareStart;
  while (shareEnd < path.size() && !isSeparator(path[shareEnd], style)) ++shareEnd;
  return shareEnd;
}

std::string withSeparators(std::string_view path, PathStyle style) {
  std::string out(path);
  if (style == PathStyle::kWindows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const size_t volume = volumeLength(path, style);
  // The volume is kept as written, except that '/' becomes '\'.
  std::string out = withSeparators(path.substr(0, volume), style);
  std::string_view rest = path.substr(volume);
  if (rest.empty()) {
    // A share is complete by itself; a drive alone means its current directory.
    return volume > 2 ? out : out + ".";
  }
  // "C:\a" is rooted, while "C:a" stays relative to drive C's current directory.
  const bool rooted = isSeparator(rest[0], style);

  std::vector<std::string_view> elements;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = pos;
    while (end < rest.size() && !isSeparator(rest[end], style)) ++end;
    std::string_view element = rest.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    // A ".." removes the element before it. Above a root it is dropped, and in a relative path it
    // is kept: "../a/../.." keeps "..", pushes "a", removes "a", then pushes a second "..", giving
    // "../..".
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }

  if (rooted) out += separator(style);
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += separator(style);
    out += elements[i];
  }
  // A relative path that cancels out entirely, such as "a/..", becomes "."; on a drive it becomes
  // "C:.".
  if (!rooted && elements.empty()) out += '.';
  return out;
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
  // A rooted `b` is not treated specially: "a" and "/b" give "a//b", which cleans to "a/b".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  std::string joined(a);
  joined += separator(style);
  joined += b;
  return cleanPath(joined, style);
}

std::string parentDirectory(std::string_view path, PathStyle style) {
  const size_t volume = volumeLength(path, style);
  size_t end = path.size();
  while (end > volume && !isSeparator(path[end - 1], style)) --end;
  std::string dir = cleanPath(path.substr(volume, end - volume), style);
  // A bare share has nothing after its volume, and the share alone is returned instead of
  // "\\h\s.".
  if (dir == "." && volume > 2) return withSeparators(path.substr(0, volume), style);
  return withSeparators(path.substr(0, volume), style) + dir;
}

std::string baseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(volumeLength(path, style));
  size_t last = path.size();
  while (last > 0 && !isSeparator(path[last - 1], style)) --last;
  path.remove_prefix(last);
  if (path.empty()) return std::string(1, separator(style));
  return std::string(path);
}

std::string shownPath(const std::string& path) {
  Result<std::string> absolute = absolutePath(path);
  return absolute.ok() ? cleanPath(*absolute) : path;
}

}  // namespace pelto::platform
