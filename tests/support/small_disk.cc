#include "support/small_disk.h"

#include <cstdlib>

namespace pelto::testsupport {
namespace {

// The directory in single quotes for the shell, quotes inside escaped.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::unique_ptr<SmallDisk> SmallDisk::mount(const std::string& dir, std::size_t bytes,
                                            std::string& why) {
  // The mount command rather than the system call: the tests' support stays
  // free of system headers, and where there is no such command (Windows)
  // it fails like a refused mount.
  const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) +
                              " pelto-test-tmpfs " + quoted(dir) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    why = "cannot mount a tmpfs here (it needs root and a Linux system that allows it)";
    return nullptr;
  }
  return std::unique_ptr<SmallDisk>(new SmallDisk(dir));
}

SmallDisk::~SmallDisk() {
  const std::string command = "umount " + quoted(dir_) + " 2>/dev/null";
  [[maybe_unused]] const int status = std::system(command.c_str());
}

}  // namespace pelto::testsupport
