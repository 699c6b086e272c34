/*
 * Connects subscriptions to the event log and turns events into records. CreateListener and
 * CreateListenerFromBookmark convert the channel and the query to UTF-16 and pass a
 * LogEventCallbackWrapper to EvtSubscribe as context. eventCallback then hands each event or error
 * to the wrapper's LogEventCallback. The render and format helpers call the API twice, first for
 * the size and then into a buffer of that size. createMap builds the record a WinLogEvent ships
 * and serves both CreateMap overloads.
 */
#include "winlog/event.h"

#include <type_traits>
#include <utility>

namespace pelto::winlog {

namespace {

// `Event` is a WinLogEvent or a const one: its texts are moved when it may
// be changed, copied otherwise.
template <class Event>
LogObject createMap(Event& e) {
  // A const event gives copies. Otherwise each string is moved out, which leaves the event's
  // fields in valid but unspecified states.
  auto text = [](auto& s) {
    if constexpr (std::is_const_v<Event>) {
      return Value(s);
    } else {
      return Value(std::move(s));
    }
  };
  auto decimal = [](std::uint64_t n) { return Value(std::to_string(n)); };
  // Only RenderMode::kFull carries Keywords, LevelText, Msg, OpcodeText and TaskText.
  const bool texts = e.Mode == RenderMode::kFull;
  LogObject record;
  // Reserves twenty fixed fields, up to Data's size for EventData and UserData, and two for UserID
  // and UserIDName.
  record.reserve(20 + e.Data.size() + 2);
  // In ascending key order, so that every field is appended: no search and
  // no sort, once per event.
  record.set("Bookmark", text(e.Bookmark));
  record.set("Channel", text(e.Channel));
  record.set("Computer", text(e.ComputerName));
  // Copies or moves the field named `key` from Data into the record, but only in kNoMessage and
  // only when Data holds that key. It is called at "EventData" and "UserData" so that these keys
  // also arrive in ascending order.
  auto data = [&](std::string_view key) {
    if (e.Mode != RenderMode::kNoMessage) return;
    auto* found = e.Data.find(key);
    if (found == nullptr) return;
    if constexpr (std::is_const_v<Event>) {
      record.set(key, *found);
    } else {
      record.set(key, std::move(*found));
    }
  };
  data("EventData");
  record.set("EventID", decimal(e.EventId));
  if (texts) record.set("Keywords", text(e.Keywords));
  record.set("Level", decimal(e.Level));
  if (texts) {
    record.set("LevelText", text(e.LevelText));
    record.set("Msg", text(e.Msg));
  }
  record.set("Opcode", decimal(e.Opcode));
  if (texts) record.set("OpcodeText", text(e.OpcodeText));
  record.set("ProcessID", decimal(e.ProcessId));
  record.set("ProviderName", text(e.ProviderName));
  record.set("Qualifiers", decimal(e.Qualifiers));
  // RecordId stays an unsigned integer rather than decimal text, and TimeCreated stays a time
  // point.
  record.set("RecordId", Value(e.RecordId));
  record.set("Task", decimal(e.Task));
  if (texts) record.set("TaskText", text(e.TaskText));
  record.set("ThreadID", decimal(e.ThreadId));
  record.set("TimeCreated", Value(e.Created));
  data("UserData");
  // The user fields appear only when SIDs are resolved and the event has a SID; the name also
  // needs a known account.
  if (e.ResolveSids && !e.UserId.empty()) {
    record.set("UserID", text(e.UserId));
    if (!e.UserName.empty()) record.set("UserIDName", text(e.UserName));
  }
  record.set("Version", decimal(e.Version));
  record.set("Xml", text(e.Xml));
  return record;
}

}  // namespace

LogObject WinLogEvent::CreateMap() const& { return createMap(*this); }

LogObject WinLogEvent::CreateMap() && { return createMap(*this); }

platform::evt::Dword PELTO_EVT_CALL eventCallback(platform::evt::Dword action, void* context,
                                                  platform::evt::Handle event) {
  // The event log's thread must get its call back whatever happens here.
  try {
    // `context` is the wrapper given to EvtSubscribe, so it must still be alive at this address.
    auto* wrapper = static_cast<LogEventCallbackWrapper*>(context);
    if (action != kEvtSubscribeActionError) {
      wrapper->callback->PublishEvent(fromApiHandle(event), wrapper->subscribedChannel);
    } else {
      // The thread's last error is unrelated here: the code is the argument.
      auto code = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event));
      Error cause = systemError(code);
      wrapper->callback->PublishError(Error("Event log callback got error: " + cause.message(),
                                            cause.code(), cause.systemCode()));
    }
  } catch (...) {
  }
  // Returns 0 whether handling succeeded, failed or threw.
  return 0;
}

Result<ListenerHandle> CreateListener(std::string_view channel, std::string_view query,
                                      std::uint32_t flags, LogEventCallbackWrapper& wrapper) {
  Result<std::u16string> channelUnits = UTF16FromString(channel);
  if (!channelUnits) return channelUnits.error();
  Result<std::u16string> queryUnits = UTF16FromString(query);
  if (!queryUnits) return queryUnits.error();
  // Local session, no signal event and no bookmark, so `flags` alone decide where the subscription
  // starts.
  return EvtSubscribe(0, 0, channelUnits->c_str(), queryUnits->c_str(), 0, &wrapper, eventCallback,
                      flags);
}

Result<ListenerHandle> CreateListenerFromBookmark(std::string_view channel, std::string_view query,
                                                  LogEventCallbackWrapper& wrapper,
                                                  BookmarkHandle bookmark) {
  Result<std::u16string> channelUnits = UTF16FromString(channel);
  if (!channelUnits) return channelUnits.error();
  Result<std::u16string> queryUnits = UTF16FromString(query);
  if (!queryUnits) return queryUnits.error();
  return EvtSubscribe(0, 0, channelUnits->c_str(), queryUnits->c_str(), bookmark, &wrapper,
                      eventCallback, kEvtSubscribeStartAfterBookmark | kEvtSubscribeStrict);
}

Result<EvtVariant> RenderEventValues(SysRenderContext context, EventHandle event) {
  std::uint32_t used = 0;
  std::uint32_t count = 0;
  // Size query: with no buffer, `used` receives the bytes the values need. Its error counts only
  // if `used` stays 0, and then no error gives an empty EvtVariant.
  Error err = EvtRender(context, event, kEvtRenderEventValues, 0, nullptr, &used, &count);
  if (used == 0) {
    if (err) return err;
    return EvtVariant();
  }
  EvtVariant values(used);
  err = EvtRender(context, event, kEvtRenderEventValues, used, values.data(), &used, &count);
  if (err) return err;
  return values;
}

Fallible<std::string> RenderEventXML(EventHandle event) {
  std::uint32_t used = 0;
  std::uint32_t count = 0;
  Error err = EvtRender(0, event, kEvtRenderEventXml, 0, nullptr, &used, &count);
  // When no size is reported, the result is an empty text with whatever error the first call gave,
  // possibly none.
  if (used == 0) return {"", err};
  std::u16string buffer((used + 1) / 2, u'\0');
  err = EvtRender(0, event, kEvtRenderEventXml, used, buffer.data(), &used, &count);
  // On failure the text returned is the error's message, so Xml then carries that text.
  if (err) return {err.message(), err};
  return {UTF16ToString(buffer), Error()};
}

Fallible<std::string> FormatMessage(PublisherMetadataHandle publisher, EventHandle event,
                                    std::uint32_t flags) {
  std::uint32_t used = 0;
  // The size query is expected to fail with kInsufficientBuffer; any other error ends here with an
  // empty text. `used` counts UTF-16 units here, not bytes, so the buffer below has exactly `used`
  // units.
  Error err = EvtFormatMessage(publisher, event, 0, 0, nullptr, flags, 0, nullptr, &used);
  if (err && err.code() != ErrorCode::kInsufficientBuffer) return {"", err};
  if (used == 0) return {"", Error()};
  std::u16string buffer(used, u'\0');
  err = EvtFormatMessage(publisher, event, 0, 0, nullptr, flags, used, buffer.data(), &used);
  if (err) return {"", err};
  return {UTF16ToString(buffer), Error()};
}

Result<PublisherMetadataHandle> GetEventPublisherHandle(const EvtVariant& values) {
  // Value 0 of the rendered system values is the provider name, as WinLogEvent's field notes give
  // it.
  Fallible<std::string> provider = values.String(0);
  if (provider.err) return provider.err;
  Result<std::u16string> units = UTF16FromString(provider.value);
  if (!units) return units.error();
  return EvtOpenPublisherMetadata(0, units->c_str(), nullptr, 0, 0);
}

}  // namespace pelto::winlog
