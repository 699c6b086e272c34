// wevtapi.dll for the tests under Wine: the stand-in event log
// (platform/event_log_standin.h) exported under the Windows Event Log API's
// own names and signatures, so that the real pelto.exe, binding the system
// library as it always does, runs against events written by
// pelto-eventlog.exe. Wine's own wevtapi.dll aborts in these functions.
//
// Built with the tests only and never shipped: Windows has the real one.
#include "platform/event_log.h"
#include "platform/event_log_standin.h"

namespace {

using namespace pelto::platform::evt;

const pelto::platform::EventLogFunctions& standIn() {
  static const pelto::platform::EventLogFunctions functions =
      pelto::platform::standInEventLogFunctions();
  return functions;
}

}  // namespace

// extern "C" keeps the exported names unmangled, so they are the bare API names a program binding
// the system library looks up; __declspec(dllexport) puts them in the DLL's export table.
#define PELTO_EXPORT extern "C" __declspec(dllexport)

PELTO_EXPORT Handle PELTO_EVT_CALL EvtCreateBookmark(const WideChar* bookmarkXml) {
  return standIn().EvtCreateBookmark(bookmarkXml);
}

PELTO_EXPORT Bool PELTO_EVT_CALL EvtUpdateBookmark(Handle bookmark, Handle event) {
  return standIn().EvtUpdateBookmark(bookmark, event);
}

PELTO_EXPORT Bool PELTO_EVT_CALL EvtRender(Handle context, Handle fragment, Dword flags,
                                           Dword bufferSize, void* buffer, Dword* bufferUsed,
                                           Dword* propertyCount) {
  return standIn().EvtRender(context, fragment, flags, bufferSize, buffer, bufferUsed,
                             propertyCount);
}

PELTO_EXPORT Bool PELTO_EVT_CALL EvtClose(Handle object) { return standIn().EvtClose(object); }

PELTO_EXPORT Bool PELTO_EVT_CALL EvtCancel(Handle object) { return standIn().EvtCancel(object); }

PELTO_EXPORT Bool PELTO_EVT_CALL EvtFormatMessage(Handle publisherMetadata, Handle event,
                                                  Dword messageId, Dword valueCount, void* values,
                                                  Dword flags, Dword bufferSize, WideChar* buffer,
                                                  Dword* bufferUsed) {
  return standIn().EvtFormatMessage(publisherMetadata, event, messageId, valueCount, values, flags,
                                    bufferSize, buffer, bufferUsed);
}

PELTO_EXPORT Handle PELTO_EVT_CALL EvtCreateRenderContext(Dword valuePathsCount,
                                                          const WideChar** valuePaths,
                                                          Dword flags) {
  return standIn().EvtCreateRenderContext(valuePathsCount, valuePaths, flags);
}

PELTO_EXPORT Handle PELTO_EVT_CALL EvtSubscribe(Handle session, Handle signalEvent,
                                                const WideChar* channelPath, const WideChar* query,
                                                Handle bookmark, void* context,
                                                SubscribeCallback callback, Dword flags) {
  return standIn().EvtSubscribe(session, signalEvent, channelPath, query, bookmark, context,
                                callback, flags);
}

PELTO_EXPORT Handle PELTO_EVT_CALL EvtQuery(Handle session, const WideChar* path,
                                            const WideChar* query, Dword flags) {
  return standIn().EvtQuery(session, path, query, flags);
}

PELTO_EXPORT Handle PELTO_EVT_CALL EvtOpenPublisherMetadata(Handle session,
                                                            const WideChar* publisherId,
                                                            const WideChar* logFilePath,
                                                            Dword locale, Dword flags) {
  return standIn().EvtOpenPublisherMetadata(session, publisherId, logFilePath, locale, flags);
}

PELTO_EXPORT Bool PELTO_EVT_CALL EvtNext(Handle resultSet, Dword eventsSize, Handle* events,
                                         Dword timeout, Dword flags, Dword* returned) {
  return standIn().EvtNext(resultSet, eventsSize, events, timeout, flags, returned);
}

PELTO_EXPORT Bool PELTO_EVT_CALL EvtGetExtendedStatus(Dword bufferSize, WideChar* buffer,
                                                      Dword* bufferUsed) {
  return standIn().EvtGetExtendedStatus(bufferSize, buffer, bufferUsed);
}

PELTO_EXPORT Handle PELTO_EVT_CALL EvtOpenChannelEnum(Handle session, Dword flags) {
  return standIn().EvtOpenChannelEnum(session, flags);
}

// Channel enumeration is a handle from EvtOpenChannelEnum walked with EvtNextChannelPath, both
// forwarded to the same table.
PELTO_EXPORT Bool PELTO_EVT_CALL EvtNextChannelPath(Handle channelEnum, Dword bufferSize,
                                                    WideChar* buffer, Dword* bufferUsed) {
  return standIn().EvtNextChannelPath(channelEnum, bufferSize, buffer, bufferUsed);
}

PELTO_EXPORT Handle PELTO_EVT_CALL EvtOpenChannelConfig(Handle session, const WideChar* channelPath,
                                                        Dword flags) {
  return standIn().EvtOpenChannelConfig(session, channelPath, flags);
}

// Channel configuration works likewise: EvtOpenChannelConfig gives the handle whose properties
// this reads.
PELTO_EXPORT Bool PELTO_EVT_CALL EvtGetChannelConfigProperty(Handle channelConfig, Dword propertyId,
                                                             Dword flags, Dword bufferSize,
                                                             void* buffer, Dword* bufferUsed) {
  return standIn().EvtGetChannelConfigProperty(channelConfig, propertyId, flags, bufferSize, buffer,
                                               bufferUsed);
}
