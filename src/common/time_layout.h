// Reads time texts written the way users describe them in "time_format":
// a layout is the reference moment Mon Jan 2 15:04:05 MST 2006 written in
// the form the timestamps use ("2006-01-02 15:04:05", "02/01/2006",
// "2006-01-02T15:04:05Z07:00", ...).
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/log_object.h"

namespace pelto {

// Parses `text` with `layout`. A text without zone information is read as
// UTC; one with a numeric offset keeps it in the result. Fails with a message
// naming what did not match.
Result<TimePoint> parseTimeLayout(std::string_view layout, std::string_view text);

}  // namespace pelto
