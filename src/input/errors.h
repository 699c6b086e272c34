// The failures the inputs create themselves. The supervisor tells them apart
// by code() only (they change nothing in its handling beyond the first
// message); the texts are what operators read in the agent log.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace pelto::input {

// A file routine's line source ended: "error while reading lines in tailing
// mode for input '<tag>' (path '<path>'), better restart goroutine".
Error TailingError(std::string_view tag, std::string_view path);

// No record for `hours` hours: "not received events for '<hours>' hours".
// `tag` and `channel` (event channel or file path) are not part of the text;
// they are taken so that every caller states what the report is about.
Error NoEventsError(std::string_view tag, std::string_view channel, std::int64_t hours);

}  // namespace pelto::input
