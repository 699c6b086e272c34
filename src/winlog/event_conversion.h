// One delivered event turned into a WinLogEvent: its system values, its XML
// and, as the settings ask, its texts (formatted through the provider's
// metadata, or taken from RenderingInfo for a forwarded event) and the
// account names of its SIDs. Shared by every reader of the event log.
#pragma once

#include <string>

#include "winlog/account_name_cache.h"
#include "winlog/event.h"
#include "winlog/publisher_cache.h"
#include "winlog/render_mode.h"
#include "winlog/winevt.h"

namespace pelto::winlog {

struct ConversionSettings {
  RenderMode render = RenderMode::kFull;
  bool resolveSids = false;
  // Which texts kFull formats.
  bool keywords = true;
  bool message = true;
  bool level = true;
  bool task = true;
  bool provider = true;
  bool opcode = true;
  bool channel = true;
  bool id = true;
};

// The event as `settings` ask, `channel` its subscribed channel. Failures
// are kept in the event's error fields; the caches are used and filled.
WinLogEvent ConvertEvent(EventHandle event, const std::string& channel,
                         SysRenderContext renderContext, const ConversionSettings& settings,
                         PublisherCache& publishers, AccountNameCache& accounts);

}  // namespace pelto::winlog
