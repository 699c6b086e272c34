// A directory of its own for a test: created empty under the system's
// temporary directory with a name no other test (or process) uses, and
// removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelto::testsupport {

class TempDir {
 public:
  // `prefix` starts the directory's name, so that a directory left behind by
  // a crashed run tells which test made it. Ends the process when no
  // directory can be made: no test could go on without it.
  explicit TempDir(std::string_view prefix = "pelto-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Usable wherever a path is, as a path member would be.
  operator const std::filesystem::path&() const { return path_; }  // NOLINT
  std::string str() const { return path_.string(); }
  // A path inside the directory.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelto::testsupport
