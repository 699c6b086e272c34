/*
 * Lists the host's channels, reads one channel's enabled flag and type, and matches channel names
 * against wildcard patterns. ListChannels and ReadChannelFacts open event log handles, and
 * ClosedAtEnd closes them on every return path. channelProperty reads a config property into a
 * stack buffer and keeps its first four bytes. channelPatternMatches works on UTF-8 bytes and
 * folds the case of ASCII letters only.
 */
#include "winlog/channel_list.h"

#include <cstring>

#include "winlog/winevt.h"

namespace pelto::winlog {

namespace {

using platform::evt::Dword;
using platform::evt::Handle;

Error lastError() { return systemError(platform::lastEventLogError()); }

// Closes an API handle when it goes out of scope.
struct ClosedAtEnd {
  Handle handle;
  ~ClosedAtEnd() {
    if (handle != nullptr) (void)api().EvtClose(handle);  // nothing rides on it
  }
};

// Lowercases ASCII letters only; bytes of other characters compare as they are.
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Result<std::uint32_t> channelProperty(Handle config, Dword id) {
  // One EVT_VARIANT: 8 bytes of value, a count, a type.
  alignas(8) unsigned char buffer[64] = {};
  Dword used = 0;
  if (api().EvtGetChannelConfigProperty(config, id, 0, sizeof buffer, buffer, &used) == 0) {
    return lastError();
  }
  std::uint32_t value = 0;
  // Only the first four bytes of the value are kept, as the 32-bit number that both callers read.
  std::memcpy(&value, buffer, sizeof value);
  return value;
}

}  // namespace

std::string channelTypeName(std::uint32_t type) {
  static constexpr const char* kNames[] = {"Admin", "Operational", "Analytic", "Debug"};
  // For example, 1 gives "Operational" and 7 gives "type 7".
  return type < 4 ? kNames[type] : "type " + std::to_string(type);
}

Result<std::vector<std::string>> ListChannels() {
  Handle channels = api().EvtOpenChannelEnum(nullptr, 0);
  if (channels == nullptr) return lastError();
  ClosedAtEnd closed{channels};
  std::vector<std::string> paths;
  std::u16string buffer(256, u'\0');
  for (;;) {
    Dword used = 0;
    // Every path is read into the same buffer, which grows only when a path does not fit.
    if (api().EvtNextChannelPath(channels, static_cast<Dword>(buffer.size()), buffer.data(),
                                 &used) != 0) {
      paths.push_back(UTF16ToString(buffer));
      continue;
    }
    const Dword code = platform::lastEventLogError();
    if (code == platform::evt::kErrorNoMoreItems) return paths;
    // When the buffer is too small, `used` is the needed size in UTF-16 units, so the buffer grows
    // to it and the same path is asked for again. A too-small report that asks for no more room
    // would loop forever, so it is treated as an error.
    if (code != platform::evt::kErrorInsufficientBuffer || used <= buffer.size()) {
      return systemError(code);
    }
    buffer.assign(used, u'\0');
  }
}

Result<ChannelFacts> ReadChannelFacts(const std::string& channel) {
  Result<std::u16string> path = UTF16FromString(channel);
  if (!path.ok()) return path.error();
  Handle config = api().EvtOpenChannelConfig(nullptr, path->c_str(), 0);
  if (config == nullptr) return lastError();
  ClosedAtEnd closed{config};
  Result<std::uint32_t> enabled = channelProperty(config, platform::evt::kChannelConfigEnabled);
  if (!enabled.ok()) return enabled.error();
  Result<std::uint32_t> type = channelProperty(config, platform::evt::kChannelConfigType);
  if (!type.ok()) return type.error();
  // Any nonzero enabled value counts as enabled.
  return ChannelFacts{*enabled != 0, *type};
}

bool hasWildcards(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

bool channelPatternMatches(std::string_view pattern, std::string_view channel) {
  // Greedy with one backtrack point: the last "*" seen takes one more
  // character whenever what follows it fails.
  std::size_t p = 0, c = 0;
  std::size_t star = std::string_view::npos, starAt = 0;
  while (c < channel.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starAt = c;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      ++c;
      // One character, however many bytes of UTF-8 it takes.
      while (c < channel.size() && (static_cast<unsigned char>(channel[c]) & 0xC0) == 0x80) ++c;
    } else if (p < pattern.size() && folded(pattern[p]) == folded(channel[c])) {
      ++p;
      ++c;
    } else if (star != std::string_view::npos) {
      // Backtracks: the pattern resumes just after the star, and the channel one byte further than
      // the last try.
      p = star + 1;
      c = ++starAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace pelto::winlog
