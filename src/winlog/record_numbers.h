// Where a channel's records stand now, found by querying the channel rather
// than through a subscription: what tells a subscription that went silent,
// and how many records a clear or an overwrite took away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::winlog {

// The record number of the newest event of `channel` that `query` selects;
// none when it selects none. Errors are the query's (kChannelNotFound,
// kInvalidQuery, ...).
Result<std::optional<std::uint64_t>> NewestRecordId(const std::string& channel,
                                                    const std::string& query);
// The record number of the channel's oldest event; none when it is empty.
Result<std::optional<std::uint64_t>> OldestRecordId(const std::string& channel);

// The record number of the current position of bookmark XML (as
// RenderBookmark gives it), or of its first one; none when it holds none.
std::optional<std::uint64_t> bookmarkRecordId(std::string_view bookmarkXml);
// Bookmark XML that stands after record `recordId` of `channel`, for a
// subscription after it.
std::string bookmarkXmlAfter(std::string_view channel, std::uint64_t recordId);

}  // namespace pelto::winlog
