// Events: the subscription callback that the event log calls, rendering an
// event's values and XML, formatting its message texts, and WinLogEvent,
// the converted event that the watcher hands to its user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"
#include "winlog/evt_variant.h"
#include "winlog/render_mode.h"
#include "winlog/winevt.h"

namespace pelto::winlog {

struct WinLogEvent {
  std::string Xml;                   // the event as XML
  ::pelto::Error XmlErr;             // why Xml could not be rendered
  std::string ProviderName;          // system value 0
  std::uint64_t EventId = 0;         // 2
  std::uint64_t Qualifiers = 0;      // 3; 0 when the event has none
  std::uint64_t Level = 0;           // 4
  std::uint64_t Task = 0;            // 5
  std::uint64_t Opcode = 0;          // 6
  TimePoint Created;                 // 8, local time
  std::uint64_t RecordId = 0;        // 9
  std::uint64_t ProcessId = 0;       // 12
  std::uint64_t ThreadId = 0;        // 13
  std::string Channel;               // 14: the channel the event was written to
  std::string ComputerName;          // 15
  std::uint64_t Version = 0;         // 17
  ::pelto::Error RenderedFieldsErr;  // why the values above could not be rendered
  std::string Msg;
  std::string LevelText;
  std::string TaskText;
  std::string OpcodeText;
  std::string Keywords;  // the first keyword name only
  std::string ChannelText;
  std::string ProviderText;
  std::string IdText;
  ::pelto::Error PublisherHandleErr;    // why the provider's texts could not be opened
  std::string Bookmark;                 // the channel's bookmark moved to this event, as XML
  std::string SubscribedChannel;        // the channel name as subscribed
  RenderMode Mode = RenderMode::kFull;  // which of the fields the record holds
  // kNoMessage: "EventData" and "UserData" (eventDataFields), with the
  // account names of their SIDs when ResolveSids.
  LogObject Data;
  bool ResolveSids = false;  // the record carries "UserID" and "UserIDName"
  std::string UserId;        // 16: the SID the event was logged under; "" when none
  std::string UserName;      // its account name; "" when unknown

  // The record the event input ships. kFull: exactly "Xml",
  // "ProviderName", "EventID", "Qualifiers", "Level", "Task", "Opcode",
  // "TimeCreated", "RecordId", "ProcessID", "ThreadID", "Channel",
  // "Computer", "Version", "Msg", "LevelText", "TaskText", "OpcodeText",
  // "Keywords", "Bookmark". Numbers are decimal texts except "RecordId" (an
  // unsigned integer); "TimeCreated" is a point in time. kNoMessage and
  // kXml leave out the five texts; kNoMessage adds the fields of Data.
  // With ResolveSids, "UserID" when the event has a user SID and
  // "UserIDName" when its account is known.
  LogObject CreateMap() const&;
  // The same record, its texts moved out of this event rather than copied
  // (the XML and the message are kilobytes each): for an event that is
  // dropped right after.
  LogObject CreateMap() &&;
};

// What a subscription calls back into (the watcher).
class LogEventCallback {
 public:
  virtual ~LogEventCallback() = default;
  virtual void PublishError(::pelto::Error err) = 0;
  virtual void PublishEvent(EventHandle event, const std::string& channel) = 0;
};

// The context of a subscription. It must stay at its address, alive, for as
// long as the subscription exists.
struct LogEventCallbackWrapper {
  LogEventCallback* callback = nullptr;
  std::string subscribedChannel;
};

// The native callback of every subscription; `context` is the wrapper.
// Delivers events to PublishEvent and errors to PublishError as "Event log
// callback got error: <text>", the code taken from the `event` argument,
// which is where an error notification carries it. Returns 0.
platform::evt::Dword PELTO_EVT_CALL eventCallback(platform::evt::Dword action, void* context,
                                                  platform::evt::Handle event);

// Subscribes on the local computer with `flags`; the wrapper is the context.
// A channel or query holding a zero character fails before the API is called.
Result<ListenerHandle> CreateListener(std::string_view channel, std::string_view query,
                                      std::uint32_t flags, LogEventCallbackWrapper& wrapper);
// Subscribes after the position `bookmark` holds, strictly: a bookmarked
// record that no longer exists (the log was cleared or rolled over) fails
// with ERROR_NOT_FOUND (systemCode 1168) rather than skipping to the record
// nearest it, and records lost under the running subscription reach the
// callback as ERROR_EVT_QUERY_RESULT_STALE.
Result<ListenerHandle> CreateListenerFromBookmark(std::string_view channel, std::string_view query,
                                                  LogEventCallbackWrapper& wrapper,
                                                  BookmarkHandle bookmark);

// The event's values as `context` selects them (the system properties).
Result<EvtVariant> RenderEventValues(SysRenderContext context, EventHandle event);
// The event as XML; when the second call fails, the error's text and the error.
Fallible<std::string> RenderEventXML(EventHandle event);
// One text of the event (`flags`: kEvtFormatMessage*), up to its first zero
// unit; "" and the error when the provider lacks it.
Fallible<std::string> FormatMessage(PublisherMetadataHandle publisher, EventHandle event,
                                    std::uint32_t flags);
// Opens the metadata of the provider named by value 0 of `values`.
Result<PublisherMetadataHandle> GetEventPublisherHandle(const EvtVariant& values);

}  // namespace pelto::winlog
