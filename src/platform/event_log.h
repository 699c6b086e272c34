// The Windows Event Log API as the event-log binding reaches it: a table of
// the functions it uses, with the API's own calling convention and
// argument order. On Windows the table comes from wevtapi.dll; on Linux it
// points at a stand-in that keeps events in a local store (event_log_store.h,
// event_log_standin.h)
// and behaves as the binding relies on: opaque handles, the thread's last
// error, the size queries of rendering and formatting, value buffers of
// 16-byte entries, event and bookmark XML, callback subscriptions delivered
// on a thread of their own, signal subscriptions read with EvtNext, and
// publisher metadata.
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
// EvtQuery flags: the path names a channel; newest record first.
inline constexpr Dword kQueryChannelPath = 0x1;
inline constexpr Dword kQueryReverseDirection = 0x200;
// Sizes in UTF-16 units, the terminating zero included.
using GetExtendedStatusFn = Bool(PELTO_EVT_CALL*)(Dword bufferSize, WideChar* buffer,
                                                  Dword* bufferUsed);

// Channels: EvtOpenChannelEnum(session, flags 0), then EvtNextChannelPath
// until ERROR_NO_MORE_ITEMS (sizes in UTF-16 units, the terminating zero
// included); EvtOpenChannelConfig(session, path, flags 0) and
// EvtGetChannelConfigProperty(config, id, flags 0, size in bytes, an
// EVT_VARIANT buffer, bytes used).
using OpenChannelEnumFn = Handle(PELTO_EVT_CALL*)(Handle session, Dword flags);
using NextChannelPathFn = Bool(PELTO_EVT_CALL*)(Handle channelEnum, Dword bufferSize,
                                                WideChar* buffer, Dword* bufferUsed);
using OpenChannelConfigFn = Handle(PELTO_EVT_CALL*)(Handle session, const WideChar* channelPath,
                                                    Dword flags);
using GetChannelConfigPropertyFn = Bool(PELTO_EVT_CALL*)(Handle channelConfig, Dword propertyId,
                                                         Dword flags, Dword bufferSize,
                                                         void* buffer, Dword* bufferUsed);
// EVT_CHANNEL_CONFIG_PROPERTY_ID: a BOOL (variant type 13) and a UInt32
// (variant type 8) holding an EVT_CHANNEL_TYPE.
inline constexpr Dword kChannelConfigEnabled = 0;
inline constexpr Dword kChannelConfigType = 2;
// EVT_CHANNEL_TYPE: only Admin and Operational channels can be subscribed to.
inline constexpr Dword kChannelTypeAdmin = 0;
inline constexpr Dword kChannelTypeOperational = 1;
inline constexpr Dword kChannelTypeAnalytic = 2;
inline constexpr Dword kChannelTypeDebug = 3;
// EVT_VARIANT_TYPE codes the channel properties come in.
inline constexpr Dword kVariantTypeUInt32 = 8;
inline constexpr Dword kVariantTypeBoolean = 13;

// System error codes the binding and the stand-in meet.
inline constexpr Dword kErrorFileNotFound = 2;
inline constexpr Dword kErrorInvalidHandle = 6;
inline constexpr Dword kErrorInvalidData = 13;
inline constexpr Dword kErrorInvalidParameter = 87;
inline constexpr Dword kErrorCallNotImplemented = 120;
inline constexpr Dword kErrorInsufficientBuffer = 122;
inline constexpr Dword kErrorNoMoreItems = 259;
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
  evt::OpenChannelEnumFn EvtOpenChannelEnum = nullptr;
  evt::NextChannelPathFn EvtNextChannelPath = nullptr;
  evt::OpenChannelConfigFn EvtOpenChannelConfig = nullptr;
  evt::GetChannelConfigPropertyFn EvtGetChannelConfigProperty = nullptr;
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
