// The binding to the Windows Event Log API: the process-wide table of the
// functions it uses, one thin wrapper per function the library calls (a zero
// result becomes an error value carrying the calling thread's last error),
// and the UTF-16 conversions every call needs.
//
// Errors made from a system error code carry the code as their
// systemCode(); ERROR_INSUFFICIENT_BUFFER (122) has the code()
// kInsufficientBuffer, so that callers can tell it from the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/event_log.h"

namespace pelto::winlog {

// Handles are the API's opaque values widened to 64 bits; 0 is no handle.
using BookmarkHandle = std::uint64_t;
using EventHandle = std::uint64_t;
using ListenerHandle = std::uint64_t;
using SysRenderContext = std::uint64_t;
using PublisherMetadataHandle = std::uint64_t;

// EvtCreateRenderContext flags.
inline constexpr std::uint32_t kEvtRenderContextSystem = 1;
// EvtRender flags.
inline constexpr std::uint32_t kEvtRenderEventValues = 0;
inline constexpr std::uint32_t kEvtRenderEventXml = 1;
inline constexpr std::uint32_t kEvtRenderBookmark = 2;
// EvtSubscribe flags.
inline constexpr std::uint32_t kEvtSubscribeToFutureEvents = 1;
inline constexpr std::uint32_t kEvtSubscribeStartAtOldestRecord = 2;
inline constexpr std::uint32_t kEvtSubscribeStartAfterBookmark = 3;
inline constexpr std::uint32_t kEvtSubscribeStrict = platform::evt::kSubscribeStrict;
// EvtFormatMessage flags.
inline constexpr std::uint32_t kEvtFormatMessageEvent = 1;
inline constexpr std::uint32_t kEvtFormatMessageLevel = 2;
inline constexpr std::uint32_t kEvtFormatMessageTask = 3;
inline constexpr std::uint32_t kEvtFormatMessageOpcode = 4;
inline constexpr std::uint32_t kEvtFormatMessageKeyword = 5;
inline constexpr std::uint32_t kEvtFormatMessageChannel = 6;
inline constexpr std::uint32_t kEvtFormatMessageProvider = 7;
inline constexpr std::uint32_t kEvtFormatMessageId = 8;
// Subscription callback actions.
inline constexpr std::uint32_t kEvtSubscribeActionError = 0;
inline constexpr std::uint32_t kEvtSubscribeActionDeliver = 1;

inline constexpr std::uint32_t kErrorInsufficientBuffer = platform::evt::kErrorInsufficientBuffer;

// The table, bound on first use; a missing library or function ends the
// process (fatal). Read-only once bound.
const platform::EventLogFunctions& api();
// Binds the table now. The agent calls it at start-up, so that a host
// without the API fails at once rather than when the first channel opens.
void bindEventLogApi();

// The error value of a system error code: its text, and the code as
// systemCode(). ERROR_EVT_INVALID_QUERY has the code() kInvalidQuery,
// ERROR_EVT_CHANNEL_NOT_FOUND kChannelNotFound.
Error systemError(std::uint32_t code);
// The calling thread's extended status (EvtGetExtendedStatus) without
// trailing line ends; empty when there is none.
std::string extendedStatus();

// --- Wrappers, in the API's argument order ---

Error EvtRender(SysRenderContext context, std::uint64_t fragment, std::uint32_t flags,
                std::uint32_t bufferSize, void* buffer, std::uint32_t* bufferUsed,
                std::uint32_t* propertyCount);
Error EvtFormatMessage(PublisherMetadataHandle publisherMetadata, EventHandle event,
                       std::uint32_t messageId, std::uint32_t valueCount, void* values,
                       std::uint32_t flags, std::uint32_t bufferSize, char16_t* buffer,
                       std::uint32_t* bufferUsed);
Result<SysRenderContext> EvtCreateRenderContext(std::uint32_t valuePathsCount,
                                                const char16_t** valuePaths, std::uint32_t flags);
// An invalid query's error carries the extended status after the system's
// text: where the query is wrong.
Result<ListenerHandle> EvtSubscribe(std::uint64_t session, std::uint64_t signalEvent,
                                    const char16_t* channelPath, const char16_t* query,
                                    BookmarkHandle bookmark, void* context,
                                    platform::evt::SubscribeCallback callback, std::uint32_t flags);
// Up to `eventsSize` events of a result set or a pull subscription into
// `events`, their number in `returned` (0 on failure).
// ERROR_NO_MORE_ITEMS (259) when there are none for now.
Error EvtNext(std::uint64_t resultSet, std::uint32_t eventsSize, EventHandle* events,
              std::uint32_t timeout, std::uint32_t* returned);
Result<PublisherMetadataHandle> EvtOpenPublisherMetadata(std::uint64_t session,
                                                         const char16_t* publisherId,
                                                         const char16_t* logFilePath,
                                                         std::uint32_t locale, std::uint32_t flags);

// EvtClose of any handle.
Error CloseEventHandle(std::uint64_t handle);
// EvtCancel of a subscription.
Error CancelEventHandle(std::uint64_t handle);

// --- UTF-16 ---

// The text as UTF-16 units (the terminating zero is the string's own, see
// c_str()). Invalid UTF-8 becomes U+FFFD. A text holding a zero character
// cannot be passed to the API and is refused.
Result<std::u16string> UTF16FromString(std::string_view text);
// The units up to the first zero unit (all if there is none) as UTF-8;
// surrogate pairs become one character, an unpaired surrogate U+FFFD.
std::string UTF16ToString(std::u16string_view units);

// Handle values as the API takes them, and back.
inline platform::evt::Handle toApiHandle(std::uint64_t handle) {
  return reinterpret_cast<platform::evt::Handle>(static_cast<std::uintptr_t>(handle));
}
inline std::uint64_t fromApiHandle(platform::evt::Handle handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace pelto::winlog
