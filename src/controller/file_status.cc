#include "controller/file_status.h"

#include <chrono>
#include <system_error>

namespace pelto {

namespace fs = std::filesystem;

Result<FileStatus> statFile(const std::string& path) {
  const fs::path native(std::u8string(path.begin(), path.end()));
  std::error_code code;
  const fs::file_status status = fs::status(native, code);
  if (code) return Error("stat " + path + ": " + code.message(), ErrorCode::kOther, code.value());
  FileStatus result;
  result.isDirectory = fs::is_directory(status);
  result.isRegular = fs::is_regular_file(status);
  result.modified = fs::last_write_time(native, code);
  if (code) return Error("stat " + path + ": " + code.message(), ErrorCode::kOther, code.value());
  return result;
}

bool maxDeltaAllows(std::int64_t maxDeltaHours, fs::file_time_type modified,
                    fs::file_time_type now) {
  if (maxDeltaHours == 0) return true;
  if (maxDeltaHours < 0) return false;
  // In hours as a floating-point count, so that no "max_delta" overflows the
  // clock's tick count; a file modified in the future has age below zero.
  const std::chrono::duration<double, std::ratio<3600>> age = now - modified;
  return age.count() <= static_cast<double>(maxDeltaHours);
}

}  // namespace pelto
