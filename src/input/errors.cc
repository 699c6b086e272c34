/*
 * Builds two input errors with their codes: a tailing read failure naming the input tag and path,
 * and a no-events error.
 */
#include "input/errors.h"

#include <fmt/format.h>

namespace pelto::input {

Error TailingError(std::string_view tag, std::string_view path) {
  return Error(fmt::format("error while reading lines in tailing mode for input '{}' (path '{}'), "
                           "better restart goroutine",
                           tag, path),
               ErrorCode::kTailingError);
}

// The two text parameters are ignored; only the hour count appears in the message.
Error NoEventsError(std::string_view, std::string_view, std::int64_t hours) {
  return Error(fmt::format("not received events for '{}' hours", hours), ErrorCode::kNoEventsError);
}

}  // namespace pelto::input
