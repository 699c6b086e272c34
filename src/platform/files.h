// Whole-file reads and writes for the small files the agent owns or is
// handed (the configuration and its backup copy).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pelto::platform {

// Error kind of readWholeFile when the file holds more than `maxBytes`.
inline constexpr int kFileTooLarge = 27;

// Reads the whole file. Failures read "open <path>: <cause>" or
// "read <path>: <cause>"; a file longer than `maxBytes` is refused (kind
// kFileTooLarge) before it is read into memory.
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

// Writes `content` byte for byte to `path`, creating or truncating it, and
// leaves it with permission bits `mode` even when it existed with others.
// Failures read "<operation> <path>: <cause>". Windows ignores `mode`.
Error writeFileWithMode(const std::string& path, std::string_view content, int mode);

}  // namespace pelto::platform
