// The failures the inputs create themselves. The supervisor tells them apart
// by kind() only (they change nothing in its handling beyond the first
// message); the texts are what operators read in the agent log.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace pelto::input {

// Error kinds; a range of their own, apart from other modules' kinds.
inline constexpr int kTailingError = 3101;
inline constexpr int kNoEventsError = 3102;
// A position or header file that exists but cannot be used (empty, not
// JSON, members of the wrong type). Its text names the file and the fault.
inline constexpr int kDamagedFile = 3103;
// A position file that holds the offset of another file than the one the
// routine reads (see readOwnPos).
inline constexpr int kForeignPosition = 3104;
// A CSV position with no column names to go with it.
inline constexpr int kHeadersNotFound = 3105;
// No position file is stored (yet).
inline constexpr int kNoPositionFile = 3106;
// A position stored for a file that the path no longer names: same path,
// another identity or head (see checkStoredFile).
inline constexpr int kOtherFile = 3107;

// A file routine's line source ended: "error while reading lines in tailing
// mode for input '<tag>' (path '<path>'), better restart goroutine".
Error TailingError(std::string_view tag, std::string_view path);

// No record for `hours` hours: "not received events for '<hours>' hours".
// `tag` and `channel` (event channel or file path) are not part of the text;
// they are taken so that every caller states what the report is about.
Error NoEventsError(std::string_view tag, std::string_view channel, std::int64_t hours);

}  // namespace pelto::input
