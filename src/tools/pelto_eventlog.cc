// pelto-eventlog: writes an event into the Linux stand-in event log, as an
// operator writes a test event on Windows, and prints its record id.
//
//   pelto-eventlog write -channel NAME -provider NAME -id N [-level N]
//       [-task N] [-opcode N] [-keywords TEXT] [-computer NAME]
//       [-no-metadata] [-user SID] [-data TEXT] [-forwarded] -message TEXT
//   pelto-eventlog clear -channel NAME
//   pelto-eventlog create-channel -channel NAME [-type Admin|Operational|Analytic|Debug]
//       [-enabled true|false]
//
// "clear" empties the channel as clearing a log on Windows does: its next
// event is record 1 again. "create-channel" makes the channel exist, empty,
// of the type given (Admin when not) and enabled or not (enabled when not
// said), or changes the type and flag of one that exists, as an installed
// application's manifest and an operator's wevtutil do on Windows. A
// channel that "write" makes is an enabled Admin channel.
//
// In the message, \r, \n, \t and \\ stand for a carriage return, a line
// feed, a tab and a backslash, so that a multi-line message fits one shell
// argument: "Sample event.\r\n\r\nSubject:\r\n\tUser Id:\t\tU-1-5".
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"
#include "platform/event_log_store.h"

namespace {

constexpr int kUsageStatus = 2;

std::string unescapeMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      char replacement = next == 'r'    ? '\r'
                         : next == 'n'  ? '\n'
                         : next == 't'  ? '\t'
                         : next == '\\' ? '\\'
                                        : '\0';
      if (replacement != '\0') {
        out += replacement;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Whether -name or --name (with or without "=value") is among the
// arguments; an empty message is allowed, a missing one is not.
bool given(const std::vector<std::string>& args, std::string_view name) {
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg == name || (arg.substr(0, name.size()) == name && arg.size() > name.size() &&
                        arg[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

template <class T>
bool parseNumber(const pelto::OptionSet& options, std::string_view name, unsigned long max,
                 T& value) {
  const std::string& text = options.text(name);
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > max) {
    std::fprintf(stderr, "pelto-eventlog: -%s must be a number from 0 to %lu, not \"%s\"\n",
                 std::string(name).c_str(), max, text.c_str());
    return false;
  }
  value = static_cast<T>(n);
  return true;
}

// Reads `args` into `options`. Empty when the command goes on; otherwise the
// status to exit with: 0 after the usage was asked for, kUsageStatus after a
// mistake was shown.
std::optional<int> parseOptions(pelto::OptionSet& options, const std::vector<std::string>& args) {
  pelto::Result<std::vector<std::string>> rest = options.parse(args);
  if (!rest) {
    if (rest.error().code() == pelto::ErrorCode::kOptionHelpRequested) {
      std::fputs(options.usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "pelto-eventlog: %s\n%s", rest.error().message().c_str(),
                 options.usage().c_str());
    return kUsageStatus;
  }
  if (!rest->empty()) {
    std::fprintf(stderr, "pelto-eventlog: unexpected argument \"%s\"\n", rest->front().c_str());
    return kUsageStatus;
  }
  return std::nullopt;
}

int createChannel(const std::vector<std::string>& args) {
  pelto::OptionSet options("pelto-eventlog create-channel");
  options.addText("channel", "", "channel to create, e.g. Provider-Name/Operational");
  options.addText("type", "Admin", "Admin, Operational, Analytic or Debug");
  options.addText("enabled", "true", "true or false");
  if (std::optional<int> status = parseOptions(options, args)) return *status;
  pelto::platform::eventstore::ChannelInfo channel;
  channel.name = options.text("channel");
  if (channel.name.empty()) {
    std::fprintf(stderr, "pelto-eventlog: -channel is required\n");
    return kUsageStatus;
  }
  static constexpr std::string_view kTypes[] = {"Admin", "Operational", "Analytic", "Debug"};
  const std::string& type = options.text("type");
  const auto* found = std::find(std::begin(kTypes), std::end(kTypes), type);
  if (found == std::end(kTypes)) {
    std::fprintf(stderr,
                 "pelto-eventlog: -type is Admin, Operational, Analytic or Debug, not \"%s\"\n",
                 type.c_str());
    return kUsageStatus;
  }
  channel.type = static_cast<std::uint32_t>(found - std::begin(kTypes));
  const std::string& enabled = options.text("enabled");
  if (enabled != "true" && enabled != "false") {
    std::fprintf(stderr, "pelto-eventlog: -enabled is true or false, not \"%s\"\n",
                 enabled.c_str());
    return kUsageStatus;
  }
  channel.enabled = enabled == "true";
  if (pelto::Error error = pelto::platform::eventstore::configureChannel(
          pelto::platform::eventstore::storeDirectory(), channel)) {
    std::fprintf(stderr, "pelto-eventlog: %s\n", error.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pelto::OptionSet options("pelto-eventlog write");
  options.addText("channel", "",
                  "channel to write to, e.g. Application or Provider-Name/Operational");
  options.addText("provider", "", "name of the provider that writes the event");
  options.addText("id", "", "event id, 0 to 65535");
  options.addText("level", "4", "level: 1 critical, 2 error, 3 warning, 4 information, 5 verbose");
  options.addText("task", "0", "task, 0 to 65535");
  options.addText("opcode", "0", "opcode, 0 to 255");
  options.addText("keywords", "", "keyword names separated by commas, e.g. \"Audit Success\"");
  options.addText("computer", "", "computer name (default: this host's name)");
  options.addBoolean("no-metadata", false, "the provider has no publisher metadata (no texts)");
  options.addText("message", "", "the event message; \\r, \\n, \\t and \\\\ are unescaped");
  options.addText("user", "", "the SID the event is logged under, e.g. S-1-5-18");
  options.addText("data", "",
                  "named event data, NAME=VALUE items separated by \\t (unescaped as the "
                  "message), e.g. \"SubjectUserSid=S-1-5-18\\tSubjectUserName=SYSTEM\"");
  options.addBoolean("forwarded", false,
                     "the event carries RenderingInfo with its texts, as a forwarded event does");

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "clear" && (args[1] == "-channel" || args[1] == "--channel") &&
      !args[2].empty()) {
    const std::string directory = pelto::platform::eventstore::storeDirectory();
    if (pelto::Error error = pelto::platform::eventstore::clearChannel(directory, args[2])) {
      std::fprintf(stderr, "pelto-eventlog: %s\n", error.message().c_str());
      return 1;
    }
    return 0;
  }
  if (!args.empty() && args[0] == "create-channel") {
    return createChannel(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args.empty() || args[0] != "write") {
    std::fprintf(stderr,
                 "usage: pelto-eventlog write -channel NAME -provider NAME -id N "
                 "[-level N] [-task N] [-opcode N] [-keywords TEXT] [-computer NAME] "
                 "[-no-metadata] [-user SID] [-data TEXT] [-forwarded] -message TEXT\n"
                 "       pelto-eventlog clear -channel NAME\n"
                 "       pelto-eventlog create-channel -channel NAME "
                 "[-type Admin|Operational|Analytic|Debug] [-enabled true|false]\n");
    return kUsageStatus;
  }
  args.erase(args.begin());
  if (std::optional<int> status = parseOptions(options, args)) return *status;
  for (const char* required : {"channel", "provider", "id"}) {
    if (options.text(required).empty()) {
      std::fprintf(stderr, "pelto-eventlog: -%s is required\n", required);
      return kUsageStatus;
    }
  }
  if (!given(args, "message")) {
    std::fprintf(stderr, "pelto-eventlog: -message is required\n");
    return kUsageStatus;
  }

  pelto::platform::eventstore::EventRecord record;
  record.channel = options.text("channel");
  record.provider = options.text("provider");
  if (!parseNumber(options, "id", 65535, record.eventId) ||
      !parseNumber(options, "level", 255, record.level) ||
      !parseNumber(options, "task", 65535, record.task) ||
      !parseNumber(options, "opcode", 255, record.opcode)) {
    return kUsageStatus;
  }
  record.keywords = options.text("keywords");
  record.computer = options.text("computer");
  record.hasMetadata = !options.boolean("no-metadata");
  record.message = unescapeMessage(options.text("message"));
  record.userSid = options.text("user");
  record.forwarded = options.boolean("forwarded");
  const std::string data = unescapeMessage(options.text("data"));
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find('\t', start);
    if (end == std::string::npos) end = data.size();
    const std::string item = data.substr(start, end - start);
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "pelto-eventlog: -data items are NAME=VALUE, not \"%s\"\n",
                   item.c_str());
      return kUsageStatus;
    }
    record.data.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    start = end + 1;
  }

  const std::string directory = pelto::platform::eventstore::storeDirectory();
  pelto::Result<std::uint64_t> id = pelto::platform::eventstore::appendEvent(directory, record);
  if (!id) {
    std::fprintf(stderr, "pelto-eventlog: %s\n", id.error().message().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(id.value()));
  return 0;
}
