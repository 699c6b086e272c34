// How much of each event the watcher renders into its record ("render" of
// a "winevt" entry).
#pragma once

#include <optional>
#include <string_view>

namespace pelto::winlog {

enum class RenderMode {
  // The system fields, the XML and the texts of the provider's messages
  // (or of the event's RenderingInfo, when it carries one).
  kFull,
  // The system fields, the XML and the EventData and UserData fields read
  // from it; no message is formatted, so the provider's metadata is never
  // opened.
  kNoMessage,
  // The system fields and the XML alone.
  kXml,
};

// The mode a configuration names: "full", "no_message" or "xml".
inline std::optional<RenderMode> renderModeNamed(std::string_view name) {
  if (name == "full") return RenderMode::kFull;
  if (name == "no_message") return RenderMode::kNoMessage;
  if (name == "xml") return RenderMode::kXml;
  return std::nullopt;
}

}  // namespace pelto::winlog
