/*
 * Wraps the event log API's bookmark calls: it creates a bookmark either empty or from saved XML
 * (converted to UTF-16 first), moves it to an event, and renders it back to XML. An API failure
 * becomes an error built from the event log's last error.
 */
#include "winlog/bookmark.h"

namespace pelto::winlog {

Result<BookmarkHandle> CreateBookmark() {
  platform::evt::Handle handle = api().EvtCreateBookmark(nullptr);
  if (handle == nullptr) return systemError(platform::lastEventLogError());
  return fromApiHandle(handle);
}

Result<BookmarkHandle> CreateBookmarkFromXml(std::string_view xml) {
  Result<std::u16string> units = UTF16FromString(xml);
  if (!units) return units.error();
  platform::evt::Handle handle = api().EvtCreateBookmark(units->c_str());
  if (handle == nullptr) return systemError(platform::lastEventLogError());
  return fromApiHandle(handle);
}

Error UpdateBookmark(BookmarkHandle bookmark, EventHandle event) {
  if (api().EvtUpdateBookmark(toApiHandle(bookmark), toApiHandle(event)) == 0) {
    return systemError(platform::lastEventLogError());
  }
  return Error();
}

Result<std::string> RenderBookmark(BookmarkHandle bookmark) {
  std::uint32_t used = 0;
  std::uint32_t count = 0;
  // A first call with no buffer asks for the size in `used`. Its error matters only when `used`
  // stays 0, and in that case no error gives an empty string.
  Error err = EvtRender(0, bookmark, kEvtRenderBookmark, 0, nullptr, &used, &count);
  if (used == 0) {
    if (err) return err;
    return std::string();
  }
  // Sizes are in bytes; the buffer is in UTF-16 units, rounded up.
  std::u16string buffer((used + 1) / 2, u'\0');
  // The second call passes `used` as the buffer size in bytes, matching the units the first call
  // reported.
  err = EvtRender(0, bookmark, kEvtRenderBookmark, used, buffer.data(), &used, &count);
  if (err) return err;
  return UTF16ToString(buffer);
}

}  // namespace pelto::winlog
