// The channels the host has, what each one is, and the wildcard patterns
// that select them by name ("Microsoft-Windows-*/Operational").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::winlog {

// A channel's configuration as far as reading it goes. `type` is
// EVT_CHANNEL_TYPE: 0 Admin, 1 Operational, 2 Analytic, 3 Debug.
struct ChannelFacts {
  bool enabled = true;
  std::uint32_t type = 0;

  // Only enabled Admin and Operational channels deliver to subscriptions.
  bool subscribable() const { return enabled && type <= 1; }
};

// "Admin", "Operational", "Analytic", "Debug", or "type <n>".
std::string channelTypeName(std::uint32_t type);

// Every channel path of the host, in the event log's order.
Result<std::vector<std::string>> ListChannels();
// The channel's enabled flag and type; kChannelNotFound when the host has
// no such channel.
Result<ChannelFacts> ReadChannelFacts(const std::string& channel);

// Whether `pattern` holds "*" (any run of characters, "/" included) or
// "?" (one character).
bool hasWildcards(std::string_view pattern);
// Whether `channel` matches `pattern`, ignoring the case of ASCII letters
// as channel names do.
bool channelPatternMatches(std::string_view pattern, std::string_view channel);

}  // namespace pelto::winlog
