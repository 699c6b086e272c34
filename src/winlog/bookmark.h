// Bookmarks: a position in one or more channels, kept by the event log and
// moved event by event, saved and restored as XML text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "winlog/winevt.h"

namespace pelto::winlog {

// A new empty bookmark.
Result<BookmarkHandle> CreateBookmark();
// A bookmark read back from the XML that RenderBookmark gave.
Result<BookmarkHandle> CreateBookmarkFromXml(std::string_view xml);
// Moves the bookmark to `event`.
Error UpdateBookmark(BookmarkHandle bookmark, EventHandle event);
// The bookmark as XML; on failure the error and "".
Result<std::string> RenderBookmark(BookmarkHandle bookmark);

}  // namespace pelto::winlog
