#include "winlog/event.h"

#include <vector>

namespace pelto::winlog {

LogObject WinLogEvent::CreateMap() const {
  std::vector<Field> fields;
  fields.reserve(20);
  auto decimal = [](std::uint64_t n) { return Value(std::to_string(n)); };
  fields.push_back({"Xml", Value(Xml)});
  fields.push_back({"ProviderName", Value(ProviderName)});
  fields.push_back({"EventID", decimal(EventId)});
  fields.push_back({"Qualifiers", decimal(Qualifiers)});
  fields.push_back({"Level", decimal(Level)});
  fields.push_back({"Task", decimal(Task)});
  fields.push_back({"Opcode", decimal(Opcode)});
  fields.push_back({"TimeCreated", Value(Created)});
  fields.push_back({"RecordId", Value(RecordId)});
  fields.push_back({"ProcessID", decimal(ProcessId)});
  fields.push_back({"ThreadID", decimal(ThreadId)});
  fields.push_back({"Channel", Value(Channel)});
  fields.push_back({"Computer", Value(ComputerName)});
  fields.push_back({"Version", decimal(Version)});
  fields.push_back({"Msg", Value(Msg)});
  fields.push_back({"LevelText", Value(LevelText)});
  fields.push_back({"TaskText", Value(TaskText)});
  fields.push_back({"OpcodeText", Value(OpcodeText)});
  fields.push_back({"Keywords", Value(Keywords)});
  fields.push_back({"Bookmark", Value(Bookmark)});
  return LogObject::fromUnordered(std::move(fields));
}

platform::evt::Dword PELTO_EVT_CALL eventCallback(platform::evt::Dword action, void* context,
                                                  platform::evt::Handle event) {
  // The event log's thread must get its call back whatever happens here.
  try {
    auto* wrapper = static_cast<LogEventCallbackWrapper*>(context);
    if (action != kEvtSubscribeActionError) {
      wrapper->callback->PublishEvent(fromApiHandle(event), wrapper->subscribedChannel);
    } else {
      // The thread's last error is unrelated here: the code is the argument.
      auto code = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event));
      Error cause = systemError(code);
      wrapper->callback->PublishError(
          Error("Event log callback got error: " + cause.message(), cause.kind()));
    }
  } catch (...) {
  }
  return 0;
}

Result<ListenerHandle> CreateListener(std::string_view channel, std::string_view query,
                                      std::uint32_t flags, LogEventCallbackWrapper& wrapper) {
  Result<std::u16string> channelUnits = UTF16FromString(channel);
  if (!channelUnits) return channelUnits.error();
  Result<std::u16string> queryUnits = UTF16FromString(query);
  if (!queryUnits) return queryUnits.error();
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
                      eventCallback, kEvtSubscribeStartAfterBookmark);
}

Result<EvtVariant> RenderEventValues(SysRenderContext context, EventHandle event) {
  std::uint32_t used = 0;
  std::uint32_t count = 0;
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
  if (used == 0) return {"", err};
  std::u16string buffer((used + 1) / 2, u'\0');
  err = EvtRender(0, event, kEvtRenderEventXml, used, buffer.data(), &used, &count);
  if (err) return {err.message(), err};
  return {UTF16ToString(buffer), Error()};
}

Fallible<std::string> FormatMessage(PublisherMetadataHandle publisher, EventHandle event,
                                    std::uint32_t flags) {
  std::uint32_t used = 0;
  Error err = EvtFormatMessage(publisher, event, 0, 0, nullptr, flags, 0, nullptr, &used);
  if (err && err.kind() != static_cast<int>(kErrorInsufficientBuffer)) return {"", err};
  if (used == 0) return {"", Error()};
  std::u16string buffer(used, u'\0');
  err = EvtFormatMessage(publisher, event, 0, 0, nullptr, flags, used, buffer.data(), &used);
  if (err) return {"", err};
  return {UTF16ToString(buffer), Error()};
}

Result<PublisherMetadataHandle> GetEventPublisherHandle(const EvtVariant& values) {
  Fallible<std::string> provider = values.String(0);
  if (provider.err) return provider.err;
  Result<std::u16string> units = UTF16FromString(provider.value);
  if (!units) return units.error();
  return EvtOpenPublisherMetadata(0, units->c_str(), nullptr, 0, 0);
}

}  // namespace pelto::winlog
