// Launching: from the configuration in force to running routines.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "common/agent_log.h"
#include "common/followed_files.h"
#include "common/quote.h"
#include "common/text_encoding.h"
#include "controller/file_status.h"
#include "controller/routing.h"
#include "controller/supervisor.h"
#include "controller/walk.h"
#include "input/bookmark_file.h"
#include "input/tailcsv.h"
#include "input/taillog.h"
#include "input/winevtlog.h"
#include "platform/paths.h"
#include "winlog/channel_list.h"
#include "winlog/subscription_probe.h"

namespace pelto {

namespace {

// The settings an input of `entry` shares with the other kinds.
input::Common makeCommon(const inputConf& entry, output::OutputMap outputs, SharedFilters filters) {
  // The outputs and filters come in by value and are moved into place; every other field is copied
  // from the entry.
  input::Common common;
  common.Tag = entry.Tag;
  common.Filters = std::move(filters);
  common.ParsingMode = entry.ParsingMode;
  common.Override = entry.Override;
  common.TimeKey = entry.TimeKey;
  common.TimeFormat = entry.TimeFormat;
  common.Output = std::move(outputs);
  return common;
}

SharedFilters filtersOf(const inputConf& entry) {
  // Each call makes a new shared copy of the entry's filters. launchTail calls it once per walk,
  // so all files found in that walk share one copy.
  return std::make_shared<const std::vector<Filter>>(entry.Filters);
}

// The "recursive" rule: without it only "dir" itself is read, and any
// directory below that bears the same name as "dir"'s last element.
// The schema allows only the names textEncodingNamed knows.
TextEncoding encodingOf(const inputConf& entry) {
  // A name that textEncodingNamed does not know falls back to kAuto.
  return textEncodingNamed(entry.Encoding).value_or(TextEncoding::kAuto);
}

bool entersDirectory(const inputConf& entry, const WalkEntry& walked) {
  // With "dir" set to "/var/log/app" and "recursive" off, a subdirectory named "app" is still
  // entered and any other is skipped.
  return entry.Recursive || walked.name == platform::baseName(entry.Directory);
}

void skipNotRegular(const std::string& path) {
  agentlog::info(fmt::format("Skipped {}: not a regular file", platform::shownPath(path)));
}

// Only regular files are followed: opening a FIFO waits for a writer, which
// no stop could end, and devices or sockets hold no log.
bool isRegularFile(const std::string& path) {
  // A path that cannot be stat'ed is passed over without a message; only one that exists but is
  // not regular is logged.
  Result<FileStatus> status = statFile(path);
  if (!status.ok()) return false;
  if (!status->isRegular) skipNotRegular(path);
  return status->isRegular;
}

}  // namespace

// followedFiles_ is created here, and every text and CSV routine this supervisor starts gets the
// same object.
Supervisor::Supervisor(WorkingDirectories directories, RoutineHost& host, RoutineIdSource ids,
                       IdleFileWatch* idleFiles)
    : directories_(std::move(directories)),
      host_(host),
      ids_(std::move(ids)),
      idleFiles_(idleFiles),
      followedFiles_(std::make_shared<FollowedFiles>()) {}

void Supervisor::setConfiguration(Configuration configuration) {
  // Bumps the generation that start() stamps on each attempt. It also drops the bookkeeping tied
  // to the old configuration: followed paths, warnings already given for shared files, and channel
  // lists.
  configuration_ = std::move(configuration);
  ++generation_;
  followedPaths_.clear();
  sharedPathsWarned_.clear();
  channelLists_.clear();
}

void Supervisor::compileInputOutputRegex() { pelto::compileInputOutputRegex(configuration_); }

void Supervisor::launchAll() {
  // Entries are launched in configuration order, so a text file that two "tail" entries select is
  // followed by the first one that reaches it.
  for (const inputConf& entry : configuration_.Input) launchRoutines(entry);
}

void Supervisor::launchRoutines(const inputConf& entry) {
  // Types are compared exactly, case included. An unknown type is logged and skipped, and the
  // other entries are still launched.
  if (entry.Type == "winevt") {
    launchEventChannel(entry);
  } else if (entry.Type == "tail") {
    launchTail(entry);
  } else if (entry.Type == "csv") {
    launchCsv(entry);
  } else {
    agentlog::error(fmt::format(
        "Input type '{}' not supported. Supported ones are in Pelto DOC. Skipped.", entry.Type));
  }
}

void Supervisor::launchEventChannel(const inputConf& entry) {
  // When "channels" is set, the entry is handled as a list and its single "channel" is not read
  // here.
  if (!entry.Channels.empty()) {
    launchChannelList(entry);
    return;
  }
  output::OutputMap outputs = relatedOutputsOf(entry, configuration_.Output, directories_.debug);
  // With no related output nothing would receive the events, so no routine is started.
  if (outputs.empty()) return;
  // A query the event log cannot read would fail every subscription of the
  // routine and each restart: the entry is not started. The event log reads
  // a query only when it subscribes; a channel it cannot open now says
  // nothing about the query and is the routine's to handle.
  if (entry.Query != "*") {
    // Only kInvalidQuery stops the entry. Any other result, such as a missing channel, lets the
    // routine start.
    if (Error error = winlog::ProbeSubscription(entry.Channel, entry.Query);
        error.code() == ErrorCode::kInvalidQuery) {
      agentlog::error(fmt::format("Invalid query of input '{}' (channel '{}'): {}. Skipped.",
                                  entry.Tag, entry.Channel, error.message()));
      return;
    }
  }
  auto channel = std::make_shared<input::Winevtlog>();
  channel->Channel = entry.Channel;
  channel->Query = entry.Query;
  channel->ChannelCheckSeconds = entry.ChannelCheckSeconds;
  channel->BookDir = directories_.bookmark;
  // The schema admits only the modes there are.
  channel->Render = winlog::renderModeNamed(entry.Render).value_or(winlog::RenderMode::kFull);
  channel->ResolveSids = entry.ResolveSids;
  channel->Common = makeCommon(entry, std::move(outputs), filtersOf(entry));
  channel->Common.MachineId = configuration_.Settings.MachineId;
  channel->Common.NotReceivedLogsTime = configuration_.Settings.NotReceivedLogsTime;
  channel->Common.EventViewerDelta = configuration_.Settings.EventViewerDelta;
  channel->metrics = input::SourceMetrics::forChannel(entry.Tag, entry.Channel);
  // The attempt points at channel->Common inside the object that the attempt's `input` also holds.
  start({.input = channel,
         .kind = InputKind::kEventChannel,
         .source = channel->Channel,
         .common = &channel->Common});
}

void Supervisor::launchChannelList(const inputConf& entry) {
  output::OutputMap outputs = relatedOutputsOf(entry, configuration_.Output, directories_.debug);
  if (outputs.empty()) return;
  channelList list{
      .entry = entry, .relatedOutputs = std::move(outputs), .filters = filtersOf(entry)};
  // As for one channel: a query the event log cannot read is found out on a
  // channel that exists, and ends the whole entry.
  if (entry.Query != "*") {
    // The query is probed on Application, then on System. A missing channel is passed over and the
    // first other answer decides. If both are missing, the entry goes ahead without a probe.
    for (const std::string& channel : {std::string("Application"), std::string("System")}) {
      Error error = winlog::ProbeSubscription(channel, entry.Query);
      if (error.code() == ErrorCode::kChannelNotFound) continue;
      if (error.code() == ErrorCode::kInvalidQuery) {
        agentlog::error(fmt::format("Invalid query of input '{}' (channels {}): {}. Skipped.",
                                    entry.Tag, fmt::join(entry.Channels, ", "), error.message()));
        return;
      }
      // Any result other than a missing channel or an invalid query, success included, ends the
      // probing.
      break;
    }
  }
  // `launching` is true, so channels found now are not flagged as newly appeared and are not read
  // from their oldest event.
  resolveChannels(list, true);
  // The interval is at least one second, so a ChannelCheckSeconds of 0 or less cannot make
  // lookForChannels list channels on every pass.
  list.nextLook = std::chrono::steady_clock::now() +
                  std::chrono::seconds(std::max<std::int64_t>(1, entry.ChannelCheckSeconds));
  channelLists_.push_back(std::move(list));
}

namespace {

std::string foldedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Lowercases ASCII A–Z only; other bytes are compared unchanged, so names match
    // case-insensitively for ASCII letters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void Supervisor::resolveChannels(channelList& list, bool launching) {
  const inputConf& entry = list.entry;
  Result<std::vector<std::string>> all = winlog::ListChannels();
  if (!all.ok()) {
    // Warns only on the first failure after a listing that worked, so a lasting failure gives one
    // warning.
    if (!list.listFailed) {
      agentlog::warning(fmt::format(
          "Cannot list the event-log channels for input '{}': {}. Looked for again every {} "
          "seconds",
          entry.Tag, all.error().message(), entry.ChannelCheckSeconds));
    }
    list.listFailed = true;
    // An empty list takes the host's place: literal names still get routines, and patterns match
    // nothing.
    all = std::vector<std::string>();
  } else {
    list.listFailed = false;
  }
  // Whether `channel` (a name the host has) is read; reported once when not.
  auto readable = [&](const std::string& channel) {
    Result<winlog::ChannelFacts> facts = winlog::ReadChannelFacts(channel);
    // Not known: its routine finds out, and reports what goes wrong.
    if (!facts.ok()) return true;
    if (facts->subscribable()) return true;
    // `skipped` holds folded names, so each unreadable channel is reported once per list.
    if (list.skipped.insert(foldedName(channel)).second) {
      agentlog::info(fmt::format(
          "Channel '{}' of input '{}' skipped: {}", channel, entry.Tag,
          facts->enabled ? fmt::format("channels of the {} type cannot be subscribed to",
                                       winlog::channelTypeName(facts->type))
                         : std::string("it is disabled")));
    }
    return false;
  };
  for (const std::string& pattern : entry.Channels) {
    if (!winlog::hasWildcards(pattern)) {
      std::string channel = pattern;
      bool exists = false;
      // Adopts the host's spelling, so "application" becomes "Application" when the host lists it
      // that way.
      for (const std::string& name : *all) {
        if (foldedName(name) == foldedName(pattern)) {
          channel = name;
          exists = true;
          break;
        }
      }
      // `started` holds folded names, so a channel already read, even through another pattern of
      // the entry, gets no second routine.
      if (list.started.count(foldedName(channel)) != 0) continue;
      // A channel that does not exist yet has its routine all the same,
      // which reports it once and reads it when it appears.
      if (exists && !readable(channel)) continue;
      // `appeared` is true only on a later look and for a channel that now exists. A channel that
      // shows up after launch is read from its oldest event; one that is still absent is not.
      startListedChannel(list, channel, !launching && exists);
      continue;
    }
    bool matched = false;
    for (const std::string& name : *all) {
      if (!winlog::channelPatternMatches(pattern, name)) continue;
      matched = true;
      if (list.started.count(foldedName(name)) != 0 || !readable(name)) continue;
      // A channel matched by a pattern on a later look is always flagged as appeared.
      startListedChannel(list, name, !launching);
    }
    // The message is given once per pattern, the first time `unmatched` receives it.
    if (!matched && list.unmatched.insert(pattern).second) {
      agentlog::info(fmt::format(
          "Channels '{}' of input '{}' match no channel (yet): looked for again every {} seconds",
          pattern, entry.Tag, entry.ChannelCheckSeconds));
    }
  }
}

void Supervisor::startListedChannel(channelList& list, const std::string& name, bool appeared) {
  const inputConf& entry = list.entry;
  // Recorded before the routine starts, so later looks never start this channel again, whatever
  // becomes of its routine.
  list.started.insert(foldedName(name));
  auto channel = std::make_shared<input::Winevtlog>();
  channel->Channel = name;
  channel->Query = entry.Query;
  channel->ChannelCheckSeconds = entry.ChannelCheckSeconds;
  channel->BookDir = directories_.bookmark;
  // Each channel of the list gets its own bookmark name, taken from its channel name.
  channel->BookmarkName = input::plainChannelName(name);
  channel->ReadFromOldest = appeared;
  channel->Render = winlog::renderModeNamed(entry.Render).value_or(winlog::RenderMode::kFull);
  channel->ResolveSids = entry.ResolveSids;
  // list.relatedOutputs is an lvalue passed by value, so it stays in the list for channels found
  // later.
  channel->Common = makeCommon(entry, list.relatedOutputs, list.filters);
  channel->Common.MachineId = configuration_.Settings.MachineId;
  channel->Common.NotReceivedLogsTime = configuration_.Settings.NotReceivedLogsTime;
  channel->Common.EventViewerDelta = configuration_.Settings.EventViewerDelta;
  channel->metrics = input::SourceMetrics::forChannel(entry.Tag, name);
  if (appeared) {
    agentlog::info(fmt::format("Channel '{}' of input '{}' found: reading it", name, entry.Tag));
  }
  start({.input = channel,
         .kind = InputKind::kEventChannel,
         .source = channel->Channel,
         .common = &channel->Common});
}

void Supervisor::lookForChannels(std::chrono::steady_clock::time_point now) {
  for (channelList& list : channelLists_) {
    // Each list has its own interval; a list that is not yet due is left alone.
    if (now < list.nextLook) continue;
    resolveChannels(list, false);
    // The next look is timed from after the listing rather than from `now`, so a slow listing does
    // not make the next look due at once.
    list.nextLook = std::chrono::steady_clock::now() +
                    std::chrono::seconds(std::max<std::int64_t>(1, list.entry.ChannelCheckSeconds));
  }
}

std::optional<std::chrono::steady_clock::time_point> Supervisor::nextChannelLook() const {
  // The earliest look over all lists, or empty when there is no channel list.
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const channelList& list : channelLists_) {
    if (!next || list.nextLook < *next) next = list.nextLook;
  }
  return next;
}

void Supervisor::launchTail(const inputConf& entry) {
  output::OutputMap outputs = relatedOutputsOf(entry, configuration_.Output, directories_.debug);
  if (outputs.empty()) return;
  SharedFilters filters = filtersOf(entry);
  walkDirectory(entry.Directory,
                [&](const std::string& path, const WalkEntry& walked, const Error& error) {
                  if (error) {
                    agentlog::error(fmt::format("Failure accessing path {}: {}",
                                                platform::shownPath(path), error.message()));
                    // Logs the failure and returns kSkip for the failing path.
                    return WalkAction::kSkip;
                  }
                  if (walked.isDirectory && !entersDirectory(entry, walked))
                    return WalkAction::kSkip;
                  // Files are checked by name, status and max_delta in tailRoutine.
                  if (!walked.isDirectory) tailRoutine(path, outputs, entry, filters);
                  return WalkAction::kContinue;
                });
  // The watcher keeps the entry, outputs and filters the walk used, so files announced later get
  // the same settings. A later entry with the same "dir" replaces the earlier watcher.
  if (entry.WatchForNewFile) {
    host_.watchDirectory(entry.Directory);
    dirWatcherMap_[entry.Directory] = dirWatcher{entry, std::move(outputs), std::move(filters)};
  }
}

void Supervisor::launchCsv(const inputConf& entry) {
  SharedFilters filters = filtersOf(entry);
  walkDirectory(
      entry.Directory, [&](const std::string& path, const WalkEntry& walked, const Error& error) {
        if (error) {
          agentlog::error(fmt::format("Failure accessing path {}: {}\n",
                                      quote(platform::shownPath(path)), error.message()));
          return WalkAction::kSkip;
        }
        if (walked.isDirectory && !entersDirectory(entry, walked)) return WalkAction::kSkip;
        // The name is checked before the stat, so files the entry does not select are never
        // stat'ed.
        if (!walked.isDirectory && selectsFile(entry, walked.name) && isRegularFile(path)) {
          launchCsvFile(path, entry, filters);
        }
        return WalkAction::kContinue;
      });
}

void Supervisor::launchCsvFile(const std::string& path, const inputConf& entry,
                               const SharedFilters& filters) {
  // One map per file: CSV routines share no output objects.
  output::OutputMap outputs = relatedOutputsOf(entry, configuration_.Output, directories_.debug);
  if (outputs.empty()) return;
  auto csv = std::make_shared<input::Tailcsv>();
  csv->Path = path;
  csv->CsvDir = directories_.csv;
  csv->PosDir = directories_.position;
  csv->Separator = entry.Separator;
  csv->Keys = entry.Keys;
  csv->LinesToSkip = entry.LineToSkip;
  csv->ReadFromHead = entry.ReadFromHead;
  csv->Encoding = encodingOf(entry);
  csv->MaxLineBytes = static_cast<std::size_t>(entry.MaxLineBytes);
  csv->RotateWait = std::chrono::seconds(entry.RotateWaitSeconds);
  csv->idleFiles = idleFiles_;
  csv->followedFiles = followedFiles_;
  // The init-capture copies the compiled exclude pattern into the callback, so the callback does
  // not refer back to the entry.
  csv->SkipBeside = [exclude = entry.CompiledExclude](std::string_view beside) {
    return patternFinds(exclude, beside);
  };
  // No machine id: CSV records reach the outputs without "machine_id".
  csv->Common = makeCommon(entry, std::move(outputs), filters);
  csv->metrics = input::SourceMetrics::forFile(entry.Tag, path);
  // CSV paths are not recorded in followedPaths_, so a CSV file is not checked against other
  // entries as text files are.
  start({.input = csv, .kind = InputKind::kCsvFile, .source = path, .common = &csv->Common});
}

void Supervisor::tailRoutine(const std::string& path, const output::OutputMap& outputs,
                             const inputConf& entry, SharedFilters filters, FileOrigin origin) {
  Result<FileStatus> status = statFile(path);
  // A path that vanished, or a directory, is dropped without a message.
  if (!status.ok() || status->isDirectory) return;
  const std::string name = platform::baseName(path);
  if (!selectsFile(entry, name)) return;
  if (!status->isRegular) {
    skipNotRegular(path);
    return;
  }
  // The path is checked after selection and before max_delta. An already followed path gives a
  // debug line, perhaps a warning, and never a second routine.
  if (auto followed = followedPaths_.find(path); followed != followedPaths_.end()) {
    agentlog::debug(fmt::format("File {} is followed already: no other routine started", path));
    warnSharedFile(path, followed->second, entry);
    return;
  }
  // Age is judged once, at launch: with max_delta 24, a file last written 30 hours ago gets no
  // routine.
  if (!maxDeltaAllows(entry.MaxDeltaHLastEdit, status->modified)) return;

  auto tail = std::make_shared<input::Taillog>();
  tail->Path = path;
  tail->FileName = name;
  tail->PosDir = directories_.position;
  // A file announced by the watcher is read from its start, whatever read_from_head says.
  tail->ReadFromHead = origin == FileOrigin::kAnnounced || entry.ReadFromHead;
  tail->idleFiles = idleFiles_;
  tail->followedFiles = followedFiles_;
  tail->Encoding = encodingOf(entry);
  tail->MaxLineBytes = static_cast<std::size_t>(entry.MaxLineBytes);
  tail->RotateWait = std::chrono::seconds(entry.RotateWaitSeconds);
  tail->MultilineStart = entry.CompiledMultilineStart;
  tail->SkipBeside = [exclude = entry.CompiledExclude](std::string_view beside) {
    return patternFinds(exclude, beside);
  };
  tail->MultilineFlush = std::chrono::milliseconds{entry.MultilineFlushMs};
  // When a caller passes null filters, a fresh copy of the entry's filters is made.
  tail->Common = makeCommon(entry, outputs, filters ? std::move(filters) : filtersOf(entry));
  tail->Common.MachineId = configuration_.Settings.MachineId;
  tail->Common.NotReceivedLogsTime = configuration_.Settings.NotReceivedLogsTime;
  tail->metrics = input::SourceMetrics::forFile(entry.Tag, path);
  // The path is stored with its routine id, so forgetFollowed removes it only for that routine.
  followedPaths_[path] = start({.input = tail,
                                .kind = InputKind::kTextFile,
                                .source = path,
                                .common = &tail->Common,
                                .maxDelta = entry.MaxDeltaHLastEdit,
                                .positionDir = tail->PosDir,
                                .positionName = tail->FileName,
                                .entryNumber = numberOf(entry)});
}

// Returns the entry's 1-based position, or 0 if it is not found. Identity is checked first.
// Equality is the fallback for a copy, such as the entry a directory watcher holds, and the first
// equal entry wins.
std::size_t Supervisor::numberOf(const inputConf& entry) const {
  const std::vector<inputConf>& all = configuration_.Input;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (&all[i] == &entry) return i + 1;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == entry) return i + 1;
  }
  return 0;
}

void Supervisor::warnSharedFile(const std::string& path, const std::string& followerId,
                                const inputConf& skipped) {
  auto follower = attemptsMap_.find(followerId);
  if (follower == attemptsMap_.end()) return;
  const std::size_t reader = follower->second.entryNumber;
  const std::size_t other = numberOf(skipped);
  // No warning if either entry is unknown or both are the same entry, as when one walk reaches a
  // file twice.
  if (reader == 0 || other == 0 || reader == other) return;
  // Warns once per path until setConfiguration clears the set.
  if (!sharedPathsWarned_.insert(path).second) return;
  agentlog::warning(sharedFileWarning(platform::shownPath(path),
                                      inputLabel(reader - 1, configuration_.Input[reader - 1]),
                                      inputLabel(other - 1, skipped)));
}

void Supervisor::forgetFollowed(const std::string& path, const std::string& id) {
  auto found = followedPaths_.find(path);
  // Only the routine recorded for the path can remove it, so a routine that ends after another has
  // taken the path leaves that record alone.
  if (found != followedPaths_.end() && found->second == id) followedPaths_.erase(found);
}

void Supervisor::newFile(const std::string& path) {
  agentlog::debug(fmt::format("Received new file creation: {}", path));
  auto watcher = dirWatcherMap_.find(platform::parentDirectory(path));
  if (watcher == dirWatcherMap_.end()) {
    // Watchers announce files directly inside a directory as configured. A
    // "dir" written otherwise (a trailing separator, "." or ".." elements)
    // has no key that the file's lexical parent matches; guessing the entry
    // could launch one with the wrong settings, so the notice is dropped and
    // the next configuration change walks the directory again.
    agentlog::debug(fmt::format("No directory watcher for the new file {}: ignored", path));
    return;
  }
  const dirWatcher& found = watcher->second;
  // Announced files go through the same checks as walked ones, but are read from the start.
  tailRoutine(path, found.relatedOutputs, found.in, found.filters, FileOrigin::kAnnounced);
}

std::string Supervisor::start(attempt launched) {
  // The id is taken first because the attempt is keyed by it before the host starts the routine.
  std::string id = newRoutineId();
  // Whatever retry and generation the caller set are replaced: every launch starts at retry 0 in
  // the current generation.
  launched.retry = 0;
  launched.generation = generation_;
  // The input pointer is taken out before `launched` is moved into the map.
  std::shared_ptr<input::Input> input = launched.input;
  attemptsMap_[id] = std::move(launched);
  host_.startInput(id, std::move(input));
  return id;
}

std::string Supervisor::newRoutineId() {
  // A failing id source is logged as fatal.
  Result<std::string> id = ids_();
  if (!id.ok()) {
    agentlog::fatal(fmt::format("Cannot create a routine id: {}", id.error().message()));
  }
  return std::move(*id);
}

}  // namespace pelto
