// The agent log: one process-wide leveled logger that every routine writes to.
//
// Before setup() entries go to standard error as plain text; after it they
// are JSON lines in "logs.txt" through a RotatingWriter. Each entry is
// formatted and written whole, so entries never interleave. The minimum level
// and the caller-reporting switch are atomics and may change at any time.
#pragma once

#include <chrono>
#include <version>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::agentlog {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// For compilers whose library lacks std::source_location (clang 14 with
// libstdc++ 12, used for the fuzz builds): the same builtins, by hand.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};
#endif

// Most to least severe. kPanic and kTrace exist for completeness; unused.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Level names as entries print them: "fatal", "error", "warning", ...
std::string_view levelName(Level level);

// Sends entries to `path` (rotating: 5 MiB, 3 copies, 72 days, gzip), each
// carrying "pelto_version": `version`. Caller reporting is switched off.
Error setup(const std::string& path, std::string version);

void setLevel(Level level);
Level level();
bool enabled(Level level);
void setReportCaller(bool on);
bool reportCaller();

void log(Level level, std::string_view message, SourceLocation where = SourceLocation::current());
inline void debug(std::string_view m, SourceLocation w = SourceLocation::current()) {
  log(Level::kDebug, m, w);
}
inline void info(std::string_view m, SourceLocation w = SourceLocation::current()) {
  log(Level::kInfo, m, w);
}
inline void warning(std::string_view m, SourceLocation w = SourceLocation::current()) {
  log(Level::kWarning, m, w);
}
inline void error(std::string_view m, SourceLocation w = SourceLocation::current()) {
  log(Level::kError, m, w);
}
// Writes the entry, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view m, SourceLocation w = SourceLocation::current());

// Tests only: a hook that replaces exiting on fatal (it must not return
// normally; throwing is fine in tests). nullptr restores exiting.
using FatalHook = void (*)(std::string_view message);
void setFatalHookForTests(FatalHook hook);

// Tests only: a hook that receives every entry the minimum level lets
// through, on the thread that logs it, besides the file or standard error.
// It must be thread-safe. nullptr removes it; the previous hook is returned.
using EntryHookForTests = void (*)(Level level, std::string_view message);
EntryHookForTests setEntryHookForTests(EntryHookForTests hook);

// Tests only: the time source of entries and of rotated copies' names.
// nullptr restores the system clock.
using ClockForTests = std::chrono::system_clock::time_point (*)();
void setClockForTests(ClockForTests clock);

}  // namespace pelto::agentlog
