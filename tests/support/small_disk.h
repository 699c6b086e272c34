// A file system of a few pages, to see what the agent does when a disk is
// full: a tmpfs mounted for the test. Mounting needs rights that a test run
// seldom has, so a test asks first and skips, saying why, when there is none.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace pelto::testsupport {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on the existing, empty directory `dir`;
  // nullptr, with the reason in `why`, when that is not possible here.
  static std::unique_ptr<SmallDisk> mount(const std::string& dir, std::size_t bytes,
                                          std::string& why);
  // Unmounts, dropping what is on it.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {}
  const std::string dir_;
};

}  // namespace pelto::testsupport
