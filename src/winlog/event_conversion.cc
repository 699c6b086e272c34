/*
 * Turns one delivered event handle into a WinLogEvent in stages. The system values come from the
 * render context and the XML from the event itself, then the render mode decides how far to go:
 * kXml stops there, kNoMessage adds the EventData and UserData fields parsed from the XML, and any
 * other mode fills the wanted texts. Those texts come from the XML's RenderingInfo when it has
 * one, otherwise through the provider's metadata handle from the publisher cache. With SID
 * resolution on, the account-name cache supplies the user's name and names beside SID-valued
 * fields.
 */
#include "winlog/event_conversion.h"

#include <optional>
#include <vector>

#include "winlog/event_xml.h"

namespace pelto::winlog {

namespace {

// Beside every text field of the object under `key` that holds a SID with
// a known account, "<field>Name" with the account's name, unless the
// event has a field of that name already.
void addAccountNames(LogObject& data, std::string_view key, AccountNameCache& accounts) {
  Value* found = data.find(key);
  LogObject* fields = found != nullptr ? found->asObject() : nullptr;
  if (fields == nullptr) return;
  // Names are gathered first and set after the loop, so the object is not changed while it is
  // being iterated.
  std::vector<Field> names;
  for (const Field& field : *fields) {
    const std::string* sid = field.value.asString();
    // Only strings that isSidText accepts are looked up; numbers, lists and other text are passed
    // over.
    if (sid == nullptr || !isSidText(*sid)) continue;
    std::string nameKey = field.key + "Name";
    if (fields->contains(nameKey)) continue;
    if (std::optional<std::string> name = accounts.nameOf(*sid)) {
      names.emplace_back(std::move(nameKey), Value(std::move(*name)));
    }
  }
  for (Field& name : names) fields->set(name.key, std::move(name.value));
}

}  // namespace

WinLogEvent ConvertEvent(EventHandle event, const std::string& channel,
                         SysRenderContext renderContext, const ConversionSettings& settings,
                         PublisherCache& publishers, AccountNameCache& accounts) {
  const RenderMode Render = settings.render;
  const bool ResolveSids = settings.resolveSids;
  WinLogEvent e;
  e.Mode = Render;
  e.ResolveSids = ResolveSids;
  // The XML is rendered even when the values fail, so a failed event still carries its XML and
  // both errors.
  Result<EvtVariant> values = RenderEventValues(renderContext, event);
  Fallible<std::string> xml = RenderEventXML(event);
  e.Xml = std::move(xml.value);
  e.XmlErr = std::move(xml.err);
  e.SubscribedChannel = channel;
  // Without the system values nothing further is attempted: the event keeps only its XML, its
  // subscribed channel and this error.
  if (!values) {
    e.RenderedFieldsErr = values.error();
    return e;
  }
  const EvtVariant& v = values.value();
  // Accessor errors leave the fall-back values (0, "", the current time).
  e.ComputerName = v.String(15).value;
  // The provider name is kept with its error: it later names the publisher to open, and a failure
  // here stops the text formatting.
  Fallible<std::string> provider = v.String(0);
  e.ProviderName = provider.value;
  e.Channel = v.String(14).value;
  e.Level = v.Uint(4).value;
  e.Task = v.Uint(5).value;
  e.Opcode = v.Uint(6).value;
  e.RecordId = v.Uint(9).value;
  e.Qualifiers = v.Uint(3).value;
  e.EventId = v.Uint(2).value;
  e.ProcessId = v.Uint(12).value;
  e.ThreadId = v.Uint(13).value;
  e.Version = v.Uint(17).value;
  e.Created = v.FileTime(8).value;
  // The SID is only read when resolution is on; an account the cache cannot name leaves UserName
  // empty.
  if (ResolveSids) {
    e.UserId = v.Sid(16).value;
    if (std::optional<std::string> name = accounts.nameOf(e.UserId)) e.UserName = *name;
  }

  if (Render == RenderMode::kXml) return e;
  if (Render == RenderMode::kNoMessage) {
    e.Data = eventDataFields(e.Xml);
    if (ResolveSids) {
      addAccountNames(e.Data, "EventData", accounts);
      addAccountNames(e.Data, "UserData", accounts);
    }
    return e;
  }

  struct Text {
    bool wanted;
    std::uint32_t kind;
    std::string* field;
    std::string* rendered;  // in RenderingTexts
  };
  // A forwarded event was rendered where it was written, whose message
  // files this host may not have.
  if (std::optional<RenderingTexts> rendered = renderingTexts(e.Xml)) {
    // Kind is unused on this path, and the texts are moved out of the local RenderingTexts.
    // RenderingInfo has no id text, so settings.id has no effect here.
    const Text texts[] = {
        {settings.keywords, 0, &e.Keywords, &rendered->Keyword},
        {settings.message, 0, &e.Msg, &rendered->Message},
        {settings.level, 0, &e.LevelText, &rendered->Level},
        {settings.task, 0, &e.TaskText, &rendered->Task},
        {settings.provider, 0, &e.ProviderText, &rendered->Provider},
        {settings.opcode, 0, &e.OpcodeText, &rendered->Opcode},
        {settings.channel, 0, &e.ChannelText, &rendered->Channel},
    };
    for (const Text& text : texts) {
      if (text.wanted) *text.field = std::move(*text.rendered);
    }
    return e;
  }

  if (provider.err) {
    e.PublisherHandleErr = provider.err;
    return e;
  }
  // The lease keeps the publisher's metadata handle open for the formatting below.
  Result<PublisherCache::LeasePtr> publisher = publishers.open(provider.value);
  if (!publisher) {
    e.PublisherHandleErr = publisher.error();
    return e;
  }
  const PublisherMetadataHandle handle = publisher.value()->handle();
  const Text texts[] = {
      {settings.keywords, kEvtFormatMessageKeyword, &e.Keywords, nullptr},
      {settings.message, kEvtFormatMessageEvent, &e.Msg, nullptr},
      {settings.level, kEvtFormatMessageLevel, &e.LevelText, nullptr},
      {settings.task, kEvtFormatMessageTask, &e.TaskText, nullptr},
      {settings.provider, kEvtFormatMessageProvider, &e.ProviderText, nullptr},
      {settings.opcode, kEvtFormatMessageOpcode, &e.OpcodeText, nullptr},
      {settings.channel, kEvtFormatMessageChannel, &e.ChannelText, nullptr},
      {settings.id, kEvtFormatMessageId, &e.IdText, nullptr},
  };
  for (const Text& text : texts) {
    // Only the formatted value is used; a formatting error is dropped, not stored on the event.
    if (text.wanted) *text.field = FormatMessage(handle, event, text.kind).value;
  }
  return e;
}

}  // namespace pelto::winlog
