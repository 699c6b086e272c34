// Reading the parts of an event's XML (as EvtRender gives it) that the
// system values do not carry: the event's own data and the texts a
// forwarding host rendered for it.
//
// The XML is the system's, well formed and without DTD; the reader scans
// for the elements it needs rather than building a tree, and decodes the
// five named entities and numeric character references in texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/log_object.h"

namespace pelto::winlog {

// The fields of <EventData> and <UserData>, as the record carries them:
// "EventData" an object of each <Data Name='N'>value</Data> as "N", the
// values of <Data> elements without a name, in order, as the list "Data",
// and <Binary> as "Binary"; "UserData" an object of every element under
// <UserData> that holds text only, by its name. A later field of the same
// name replaces an earlier one. Keys are absent when the XML has no such
// element.
LogObject eventDataFields(std::string_view xml);

// The texts of <RenderingInfo>, which a collector host's forwarded events
// carry because the texts were rendered where the event was written.
struct RenderingTexts {
  std::string Message;
  std::string Level;
  std::string Task;
  std::string Opcode;
  std::string Channel;
  std::string Provider;
  std::string Keyword;  // the first <Keyword> of <Keywords>
};

// The event's RenderingInfo, or none when it carries none.
std::optional<RenderingTexts> renderingTexts(std::string_view xml);

}  // namespace pelto::winlog
