/*
 * Reports why a configured name cannot serve as a single file name inside a directory, or an empty
 * view when it can.
 */
#include "config/plain_name.h"

namespace pelto {

std::string_view plainNameFault(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a directory";
  for (const char c : name) {
    if (c == '/' || c == '\\') return "it holds a path separator";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "it holds a control character";
  }
  return "";
}

}  // namespace pelto
