// Paths in the agent are UTF-8 texts; std::filesystem takes and gives them
// in the host's own form (UTF-16 on Windows). These convert without loss.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelto {

inline std::filesystem::path toPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string fromPath(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace pelto
