// Reads time texts written the way users describe them in "time_format":
// a layout is the reference moment Mon Jan 2 15:04:05 MST 2006 written in
// the form the timestamps use ("2006-01-02 15:04:05", "02/01/2006",
// "2006-01-02T15:04:05Z07:00", ...).
#pragma once

#include <string_view>

#include "base/error.h"
#include "common/log_object.h"

namespace pelto {

// Parses `text` with `layout`. A text without zone information is read as
// UTC; one with a numeric offset keeps it in the result. Fails with a message
// naming what did not match.
//
// Choices where the notation leaves room:
// - Every character that is not an element must match exactly (a blank
//   matches one blank). Trailing or missing text fails.
// - Month and weekday names match without regard to case.
// - "15" takes one or two digits, like the other non-padded elements.
// - A fraction in the text right after the seconds is taken even when the
//   layout has none there ("2006-01-02 15:04:05" reads
//   "2024-01-29 17:09:12.123"). "." and "," both work as the decimal sign;
//   digits past the ninth are read and ignored. ".999" may be absent.
// - "PM"/"pm" need an hour from 1 to 12 (whichever hour element).
// - "MST" reads three to five capital letters. The abbreviation carries no
//   offset that could be trusted ("IST" is three zones), so every one, like
//   "UTC" and "GMT", is read as UTC.
// - "Z0700" and the other "Z" forms take "Z" for UTC; "-07" and "Z07" take
//   hours only, "-070000"/"-07:00:00" (and "Z" forms) seconds too.
// - Missing elements: month and day 1, time 00:00:00, and the current year
//   (a syslog-style "Jan _2 15:04:05" has none).
// - Times outside the years 1678 to 2261 cannot be held and fail.
Result<TimePoint> parseTimeLayout(std::string_view layout, std::string_view text);

}  // namespace pelto
