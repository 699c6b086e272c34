// The Windows Event Log API as the event-log binding reaches it: a table of
// the functions it uses, with the API's own calling convention and
// argument order. On Windows the table comes from wevtapi.dll; on Linux it
// points at a stand-in that keeps events in a local store (event_log_store.h,
// event_log_standin.h)
// and behaves as the binding relies on: opaque handles, the thread's last
// error, the size queries of rendering and formatting, value buffers of
// 16-byte entries, event and bookmark XML, subscriptions delivered on a
// thread of their own, and publisher metadata.
//
// The types are declared here, never taken from a system header, so that
// the binding above is the same code on both platforms.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

#ifdef _WIN32
#define PELTO_EVT_CALL __stdcall
#else
#define PELTO_EVT_CALL
#endif

namespace pelto::platform::evt {

using Handle = void*;         // EVT_HANDLE: opaque, null means none
using Bool = int;             // BOOL: zero means failure
using Dword = std::uint32_t;  // DWORD
using WideChar = char16_t;    // WCHAR: one UTF-16 unit

// DWORD callback(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE event)
using SubscribeCallback = Dword(PELTO_EVT_CALL*)(Dword action, void* context, Handle event);

using CreateBookmarkFn = Handle(PELTO_EVT_CALL*)(const WideChar* bookmarkXml);
using UpdateBookmarkFn = Bool(PELTO_EVT_CALL*)(Handle bookmark, Handle event);
using RenderFn = Bool(PELTO_EVT_CALL*)(Handle context, Handle fragment, Dword flags,
                                       Dword bufferSize, void* buffer, Dword* bufferUsed,
                                       Dword* propertyCount);
using CloseFn = Bool(PELTO_EVT_CALL*)(Handle object);
using CancelFn = Bool(PELTO_EVT_CALL*)(Handle object);
using FormatMessageFn = Bool(PELTO_EVT_CALL*)(Handle publisherMetadata, Handle event,
                                              Dword messageId, Dword valueCount, void* values,
                                              Dword flags, Dword bufferSize, WideChar* buffer,
                                              Dword* bufferUsed);
using CreateRenderContextFn = Handle(PELTO_EVT_CALL*)(Dword valuePathsCount,
                                                      const WideChar** valuePaths, Dword flags);
using SubscribeFn = Handle(PELTO_EVT_CALL*)(Handle session, Handle signalEvent,
                                            const WideChar* channelPath, const WideChar* query,
                                            Handle bookmark, void* context,
                                            SubscribeCallback callback, Dword flags);
// EvtSubscribe flag: with "after the bookmark", fail with ERROR_NOT_FOUND
// when the bookmarked record is gone, and tell the callback
// (ERROR_EVT_QUERY_RESULT_STALE) when records are lost under the
// subscription.
inline constexpr Dword kSubscribeStrict = 0x10000;
using QueryFn = Handle(PELTO_EVT_CALL*)(Handle session, const WideChar* path, const WideChar* query,
                                        Dword flags);
using OpenPublisherMetadataFn = Handle(PELTO_EVT_CALL*)(Handle session, const WideChar* publisherId,
                                                        const WideChar* logFilePath, Dword locale,
                                                        Dword flags);
using NextFn = Bool(PELTO_EVT_CALL*)(Handle resultSet, Dword eventsSize, Handle* events,
                                     Dword timeout, Dword flags, Dword* returned);
// Sizes in UTF-16 units, the terminating zero included.
using GetExtendedStatusFn = Bool(PELTO_EVT_CALL*)(Dword bufferSize, WideChar* buffer,
                                                  Dword* bufferUsed);

// System error codes the binding and the stand-in meet.
inline constexpr Dword kErrorFileNotFound = 2;
inline constexpr Dword kErrorInvalidHandle = 6;
inline constexpr Dword kErrorInvalidData = 13;
inline constexpr Dword kErrorInvalidParameter = 87;
inline constexpr Dword kErrorCallNotImplemented = 120;
inline constexpr Dword kErrorInsufficientBuffer = 122;
inline constexpr Dword kErrorNotFound = 1168;
inline constexpr Dword kErrorEvtInvalidQuery = 15001;
inline constexpr Dword kErrorEvtChannelNotFound = 15007;
inline constexpr Dword kErrorEvtQueryResultStale = 15011;
inline constexpr Dword kErrorEvtQueryResultInvalidPosition = 15012;
inline constexpr Dword kErrorEvtMessageNotFound = 15027;
inline constexpr Dword kErrorEvtMessageIdNotFound = 15028;

}  // namespace pelto::platform::evt

namespace pelto::platform {

// The functions, in the order they are looked up.
struct EventLogFunctions {
  evt::CreateBookmarkFn EvtCreateBookmark = nullptr;
  evt::UpdateBookmarkFn EvtUpdateBookmark = nullptr;
  evt::RenderFn EvtRender = nullptr;
  evt::CloseFn EvtClose = nullptr;
  evt::CancelFn EvtCancel = nullptr;
  evt::FormatMessageFn EvtFormatMessage = nullptr;
  evt::CreateRenderContextFn EvtCreateRenderContext = nullptr;
  evt::SubscribeFn EvtSubscribe = nullptr;
  evt::QueryFn EvtQuery = nullptr;
  evt::OpenPublisherMetadataFn EvtOpenPublisherMetadata = nullptr;
  evt::NextFn EvtNext = nullptr;
  // The details of the calling thread's last failure (where a query is
  // invalid); may be empty.
  evt::GetExtendedStatusFn EvtGetExtendedStatus = nullptr;
};

// Binds the functions: on Windows loads wevtapi.dll from the system
// directory and looks each function up; fails naming the library or the
// first function that is missing. Never calls any of them.
Result<EventLogFunctions> loadEventLogFunctions();

// The calling thread's last error, as set by the function it called last.
evt::Dword lastEventLogError();
// Sets it, as the functions of the table do when they fail.
void setLastEventLogError(evt::Dword code);

// The system's text for an error code ("The parameter is incorrect."), or
// "system error <code>" for a code without one.
std::string eventLogErrorText(evt::Dword code);

// Seconds east of UTC of the local time zone at the instant `unixSeconds`
// (event times are shown in local time).
int localUtcOffsetSeconds(std::int64_t unixSeconds);

}  // namespace pelto::platform
