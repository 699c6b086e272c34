/*
 * Finds a channel's newest or oldest record number by querying it for one event and rendering that
 * event's system values, and reads or writes a bookmark's record number as plain XML text. The
 * query path closes the result set once it has its event, then closes the render context, and
 * closes the event last.
 */
#include "winlog/record_numbers.h"

#include <charconv>

#include "platform/event_log.h"
#include "winlog/event.h"
#include "winlog/winevt.h"

namespace pelto::winlog {

namespace {

using platform::evt::Dword;
using platform::evt::Handle;

// How long EvtNext may wait for a query's first result.
constexpr Dword kNextTimeoutMs = 10000;

Result<std::optional<std::uint64_t>> firstRecordId(const std::string& channel,
                                                   const std::string& query, Dword flags) {
  Result<std::u16string> path = UTF16FromString(channel);
  if (!path.ok()) return path.error();
  Result<std::u16string> units = UTF16FromString(query);
  if (!units.ok()) return units.error();
  Handle result = api().EvtQuery(nullptr, path->c_str(), units->c_str(),
                                 platform::evt::kQueryChannelPath | flags);
  if (result == nullptr) return systemError(platform::lastEventLogError());
  Handle event = nullptr;
  Dword returned = 0;
  const bool got = api().EvtNext(result, 1, &event, kNextTimeoutMs, 0, &returned) != 0;
  // Taken before EvtClose below, which could replace the thread's last error.
  const Dword code = got ? 0 : platform::lastEventLogError();
  (void)api().EvtClose(result);  // read; nothing rides on closing it
  if (!got) {
    // An empty result set is not an error: no event means no record number.
    if (code == platform::evt::kErrorNoMoreItems) return std::optional<std::uint64_t>();
    return systemError(code);
  }
  if (returned == 0 || event == nullptr) return std::optional<std::uint64_t>();
  Result<SysRenderContext> context = EvtCreateRenderContext(0, nullptr, kEvtRenderContextSystem);
  Result<std::optional<std::uint64_t>> id = std::optional<std::uint64_t>();
  if (!context.ok()) {
    id = context.error();
  } else {
    Result<EvtVariant> values = RenderEventValues(*context, fromApiHandle(event));
    if (values.ok()) {
      // Entry 9 of the system values must have an unsigned integer type; any other type turns into
      // the error rather than a number.
      Fallible<std::uint64_t> number = values->Uint(9);
      if (number.err) {
        id = number.err;
      } else {
        id = std::optional<std::uint64_t>(number.value);
      }
    } else {
      id = values.error();
    }
    (void)CloseEventHandle(*context);
  }
  (void)api().EvtClose(event);
  return id;
}

}  // namespace

Result<std::optional<std::uint64_t>> NewestRecordId(const std::string& channel,
                                                    const std::string& query) {
  // Reverse direction makes the first result the newest matching event.
  return firstRecordId(channel, query, platform::evt::kQueryReverseDirection);
}

Result<std::optional<std::uint64_t>> OldestRecordId(const std::string& channel) {
  // The query "*" selects every event, read oldest first.
  return firstRecordId(channel, "*", 0);
}

std::optional<std::uint64_t> bookmarkRecordId(std::string_view xml) {
  std::optional<std::uint64_t> first;
  std::size_t at = 0;
  // The trailing space keeps <BookmarkList> from matching; each element is read only up to its
  // first '>'.
  while ((at = xml.find("<Bookmark ", at)) != std::string_view::npos) {
    const std::size_t end = xml.find('>', at);
    if (end == std::string_view::npos) break;
    const std::string_view element = xml.substr(at, end - at);
    at = end;
    const std::size_t id = element.find("RecordId=");
    // RecordId= is nine characters and the quote a tenth, so a digit must follow; for
    // RecordId='42' parsing starts at 4 and stops at the closing quote.
    if (id == std::string_view::npos || id + 10 >= element.size()) continue;
    const char* digits = element.data() + id + 10;  // past the opening quote
    std::uint64_t number = 0;
    auto [last, ec] = std::from_chars(digits, element.data() + element.size(), number);
    if (ec != std::errc() || last == digits) continue;
    if (element.find("IsCurrent='true'") != std::string_view::npos ||
        element.find("IsCurrent=\"true\"") != std::string_view::npos) {
      return number;
    }
    // Without a current bookmark, the first element that parses wins.
    if (!first) first = number;
  }
  return first;
}

std::string bookmarkXmlAfter(std::string_view channel, std::uint64_t recordId) {
  std::string xml = "<BookmarkList>\r\n  <Bookmark Channel='";
  // Characters special in XML are escaped so the channel name stays inside its quoted attribute,
  // e.g. a&b becomes a&amp;b.
  for (char c : channel) {
    switch (c) {
      case '&':
        xml += "&amp;";
        break;
      case '<':
        xml += "&lt;";
        break;
      case '>':
        xml += "&gt;";
        break;
      case '\'':
        xml += "&apos;";
        break;
      case '"':
        xml += "&quot;";
        break;
      default:
        xml += c;
    }
  }
  xml += "' RecordId='" + std::to_string(recordId) + "' IsCurrent='true'/>\r\n</BookmarkList>";
  return xml;
}

}  // namespace pelto::winlog
