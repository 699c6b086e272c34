#include "input/winevtlog.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "common/agent_log.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "input/errors.h"
#include "input/no_events_timer.h"
#include "input/outputs.h"
#include "output/fluentd.h"
#include "output/output.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "winlog/winlogwatcher.h"

namespace pelto::input {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::size_t kQueueCapacity = 10000;
constexpr int kWritePosAfter = 10;
constexpr std::size_t kMaxBookmarkFileBytes = 1 << 20;
// How long the reader sleeps when nothing is ready; also how late it may
// notice a closed quit queue.
constexpr std::chrono::milliseconds kReaderPoll{50};

// The C library's broken-down local time has one buffer per process on some
// platforms; the bookmark file is written seldom, so one lock is enough.
std::mutex localTimeMutex;

bool isLabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '_' || c == '-';
}

// The length of the run of label characters at the start of `text`.
std::size_t labelRun(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isLabelChar(text[n])) ++n;
  return n;
}

// "^[A-Za-z _-]+(\.|\:)": the label set holds neither "." nor ":", so the
// longest run decides.
bool matchesTitle(std::string_view line) {
  const std::size_t n = labelRun(line);
  return n > 0 && n < line.size() && (line[n] == '.' || line[n] == ':');
}
// "^[A-Za-z _-]+:"
bool matchesSection(std::string_view line) {
  const std::size_t n = labelRun(line);
  return n > 0 && n < line.size() && line[n] == ':';
}
// "^\t[A-Za-z _-]+:"
bool matchesIndentedKey(std::string_view line) {
  return !line.empty() && line[0] == '\t' && matchesSection(line.substr(1));
}
// "^[A-Za-z _-]+:\t"
bool matchesKeyWithTab(std::string_view line) {
  const std::size_t n = labelRun(line);
  return n > 0 && n + 1 < line.size() && line[n] == ':' && line[n + 1] == '\t';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string removeChar(std::string_view s, char drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != drop) out.push_back(c);
  }
  return out;
}

void replaceChar(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

// Appends `text` as a key: every "\r" removed, blanks as "_", lower case.
// Written through a pointer in one pass: a message has a few dozen keys and
// values, and appending a byte at a time costs more than the parse.
void appendKeyChars(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* w = out.data() + start;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == ' ') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    *w++ = c;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

// Appends `text` as a value: every "\r" removed, tabs as blanks.
void appendValueChars(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* w = out.data() + start;
  for (char c : text) {
    if (c == '\r') continue;
    *w++ = c == '\t' ? ' ' : c;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void toLower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::int64_t micros(steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::string recordText(const LogObject& record) {
  Result<std::string> text = json::encode(record);
  return text.ok() ? *text : std::string("<record>");
}

// The outputs of one run, closed the last first on every way out.
class RunOutputs {
 public:
  ~RunOutputs() {
    while (!prepared_.empty()) {
      std::shared_ptr<output::Output> last = std::move(prepared_.back());
      prepared_.pop_back();
      last->Close();
    }
  }
  // Prepares every output; the first failure is logged and returned.
  Error prepare(const output::OutputMap& map, const std::string& channel) {
    for (const auto& entry : map) {
      for (const auto& out : entry.second) {
        if (Error error = prepareByKind(*out)) {
          const auto* fluentd = dynamic_cast<const output::Fluentd*>(out.get());
          agentlog::error(fmt::format(
              "Error during instanciate the fluent logger to host: '{}', on port: '{}', on "
              "channel '{}'. Error: '{}'",
              fluentd ? fluentd->Host() : std::string(), fluentd ? fluentd->Port() : 0, channel,
              error.message()));
          return error;
        }
        prepared_.push_back(out);
      }
    }
    return {};
  }

 private:
  std::vector<std::shared_ptr<output::Output>> prepared_;
};

struct WorkerSettings {
  const input::Common* common = nullptr;
  std::string id;
  std::string channel;
  std::string bookDir;
  ::pelto::Channel<ErrorMessagePtr>* errors = nullptr;
  ::pelto::Channel<std::string>* success = nullptr;
  NoEventsTimer* timer = nullptr;
  bool recover = false;
};

// The worker of one run, seen from the reader. The worker thread starts with
// the object; the destructor ends the run and joins it. Records still
// queued then are not sent: the bookmark never passes a record the worker
// has not shipped, so a later run delivers them again.
class WorkerRun {
 public:
  explicit WorkerRun(WorkerSettings settings)
      : settings_(std::move(settings)),
        bookmarkFile_(buildPathBookDir(settings_.bookDir, settings_.channel), 0700),
        queue_(kQueueCapacity) {
    worker_ = std::thread([this] { work(); });
  }
  ~WorkerRun() {
    ending_.store(true);
    outputChan_.close();
    queue_.close();
    worker_.join();
  }
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  // Queues `record`, waiting while the queue is full. False once the worker
  // has failed: its failure closes the queue, which also releases a reader
  // waiting here, so the run ends after the failure report.
  bool handOver(LogObject record) { return queue_.send(std::move(record)); }
  bool workerFailed() { return outputChan_.tryReceive().has_value() || queue_.isClosed(); }
  std::size_t queued() const { return queue_.size(); }
  void attach(std::shared_ptr<Wakeup> wakeup) { outputChan_.attach(std::move(wakeup)); }
  // True for the first caller only, reader or worker: a run reports one
  // failure, also when both sides fail at once.
  bool claimReport() { return !reported_.exchange(true); }

 private:
  void work();
  void fail(Error error) {
    if (claimReport()) report(*settings_.errors, settings_.id, std::move(error));
    // A reader that has ended already closed outputChan: the signal is
    // dropped, never delivered after the reader's end.
    outputChan_.trySend(true);
    queue_.close();
  }

  WorkerSettings settings_;
  // The bookmark file, rewritten in place with what writeCurBookmark
  // writes: truncating it to nothing and writing it anew every tenth record
  // makes ext4 flush it to disk at once, about a millisecond that stalls the
  // worker (most of the run's time).
  platform::RewrittenFile bookmarkFile_;
  ::pelto::Channel<LogObject> queue_;
  ::pelto::Channel<bool> outputChan_{1};
  std::atomic<bool> ending_{false};
  std::atomic<bool> reported_{false};
  std::thread worker_;
};

void WorkerRun::work() {
  platform::keepStopSignalsAway();
  try {
    const input::Common& common = *settings_.common;
    const int period = timingPeriod(settings_.channel);
    int countdown = period;
    int writePosAfter = kWritePosAfter;
    // The bookmark of the last shipped record that carried one: what is
    // written when the chain removed the field from the tenth.
    std::string bookmark;
    const bool debug = agentlog::enabled(agentlog::Level::kDebug);
    for (;;) {
      std::optional<LogObject> raw = queue_.tryReceive();
      if (!raw) {
        // No event waits: what the outputs hold back goes out first.
        if (Error error = output::flushAll(common.Output)) {
          fail(std::move(error));
          return;
        }
        raw = queue_.receive();
      }
      if (!raw || ending_.load()) return;
      const steady_clock::time_point start = steady_clock::now();
      if (debug) agentlog::debug("Parse object element: " + recordText(*raw));
      LogObject record = common.ParseObj(std::move(*raw));
      const steady_clock::duration parseMark = steady_clock::now() - start;
      if (debug) agentlog::debug("Execute filters on: " + recordText(record));
      filter::ChainOutcome chain = common.ExecuteFilters(record);
      const steady_clock::duration filterMark = steady_clock::now() - start;
      if (debug) {
        agentlog::debug(
            fmt::format("After Execute filters. log_obj: {} --- must_log: {} --- tag: {}",
                        recordText(record), chain.mustLog, chain.tag));
      }
      if (chain.mustLog) {
        const TimePoint time = common.ManageTime(record);
        auto outputs = common.Output.find(chain.tag);
        if (outputs != common.Output.end()) {
          for (const auto& out : outputs->second) {
            if (Error error = out->Send(record, time, chain.tag, common.MachineId, "")) {
              agentlog::error(
                  fmt::format("Error in send log function. Channel: '{}', tag: '{}', log: '{}",
                              settings_.channel, chain.tag, recordText(record)));
              fail(std::move(error));
              return;
            }
          }
        }
        const steady_clock::duration total = steady_clock::now() - start;
        if (countdown < 1) {
          agentlog::info(fmt::format("[{}] Total: {}. ParseObj: {}, ExecuteFilters: {}, send: {}",
                                     settings_.channel, micros(total), micros(parseMark),
                                     micros(filterMark - parseMark), micros(total - filterMark)));
          countdown = period;
        } else {
          --countdown;
        }
        if (writePosAfter > 0) --writePosAfter;
        if (const Value* value = record.find("Bookmark")) {
          if (const std::string* text = value->asString()) bookmark = *text;
        }
      }
      if (writePosAfter == 0) {
        if (!bookmark.empty()) {
          // Nothing the bookmark counts as shipped may still wait in an
          // output.
          if (Error error = output::flushAll(common.Output)) {
            fail(std::move(error));
            return;
          }
          Error error = bookmarkFile_.rewrite(
              bookmarkFileText(bookmark, formatBookmarkTime(system_clock::now())));
          if (error) {
            agentlog::debug(
                fmt::format("writeCurBookmark. BookDir: {} --- Channel: {} --- newBookmark: {}",
                            settings_.bookDir, settings_.channel, bookmark));
            agentlog::warning(error.message());
          }
        }
        writePosAfter = kWritePosAfter;
      }
      settings_.timer->reset();
      if (settings_.recover) {
        settings_.success->send(settings_.id);
        settings_.recover = false;
      }
    }
  } catch (const std::exception& e) {
    fail(Error(std::string("event channel worker failed: ") + e.what()));
  }
}

// Subscribes `watcher` where the bookmark file says; failures are logged
// only, and the run goes on without events.
void subscribe(winlog::WinLogWatcher& watcher, const Winevtlog& input) {
  const std::string& tag = input.Common.Tag;
  Result<StoredBookmark> stored = readCurBookmark(input.BookDir, input.Channel);
  if (!stored.ok()) {
    agentlog::warning(
        fmt::format("Cannot read book_file of input '{}'(channel '{}'). Start from the last "
                    "event. Error -> '{}'",
                    tag, input.Channel, stored.error().message()));
  } else if (bookmarkIsRecent(stored->TimeCreated, system_clock::now(),
                              input.Common.EventViewerDelta)) {
    agentlog::info(fmt::format("Found a book_file for input '{}' (channel '{}'). Start from there.",
                               tag, input.Channel));
    if (Error error = watcher.SubscribeFromBookmark(input.Channel, "*", stored->Xml)) {
      agentlog::warning(fmt::format("Error during SubscribeFromBookmark -> '{}'", error.message()));
    }
    return;
  } else {
    agentlog::info(fmt::format(
        "Book_file for input '{}' (channel '{}') is too old. Start from the last event.", tag,
        input.Channel));
  }
  if (Error error = watcher.SubscribeFromNow(input.Channel, "*")) {
    agentlog::warning(fmt::format("Error during SubscribeFromNow -> '{}'", error.message()));
  }
}

// Stores `parsed` (parseLikeFluentFields) into `record`, a later value of a
// key replacing an earlier one, as storing them in message order would.
void storeParsed(LogObject& record, std::vector<Field>& parsed) {
  // Stored in key order, the fields are nearly all appended: the parsed keys
  // are lower case and sort after the record's own, while in message order
  // many would land before others and shift them. Pointers are sorted, not
  // fields; ties keep message order, so the last value of a key wins.
  std::vector<Field*> order;
  order.reserve(parsed.size());
  for (Field& field : parsed) order.push_back(&field);
  std::sort(order.begin(), order.end(), [](const Field* a, const Field* b) {
    const int c = a->key.compare(b->key);
    return c < 0 || (c == 0 && a < b);
  });
  // Room for exactly these fields and the "machine_id" the outputs add:
  // with the record queue full, every byte of a record is memory the
  // process holds ten thousand times, and growing later moves every field.
  record.reserve(record.size() + parsed.size() + 1);
  for (Field* field : order) record.set(field->key, std::move(field->value));
}

// The fields of parseLikeFluent in message order, a repeated key as often
// as it occurs: storing them one after the other gives the result.
std::vector<Field> parseLikeFluentFields(std::string_view message) {
  std::vector<Field> fields;
  fields.reserve(32);  // a logon event's message has about twenty
  std::string prefix;
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = message.find("\r\n", pos);
    const std::string_view line =
        message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const bool isFirst = first;
    first = false;
    if (isFirst && matchesTitle(line)) {
      std::string title = removeChar(line, '\r');
      while (!title.empty() && title.back() == ':') title.pop_back();
      fields.emplace_back("DescriptionTitle", Value(std::move(title)));
    } else if (const bool withTab = matchesKeyWithTab(line); withTab || matchesIndentedKey(line)) {
      const std::size_t colon = line.find(':');
      const std::string_view name = trimSpace(line.substr(0, colon));
      std::string key;
      if (withTab || prefix.empty()) {
        prefix.assign(name);
      } else {
        appendKeyChars(key, prefix);
        key += '_';
      }
      appendKeyChars(key, name);
      std::string value;
      appendValueChars(value, trimSpace(line.substr(colon + 1)));
      if (!value.empty()) fields.emplace_back(std::move(key), Value(std::move(value)));
    } else if (matchesSection(line)) {
      std::string section(trimSpace(line));
      toLower(section);
      section = removeChar(section, ':');
      while (!section.empty() && section.back() == ' ') section.pop_back();
      section = removeChar(section, '\r');
      replaceChar(section, ' ', '_');
      prefix = std::move(section);
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return fields;
}

}  // namespace

LogObject parseLikeFluent(std::string_view message) {
  // Where a key repeats, the last value wins, as it would stored in order.
  return LogObject::fromUnordered(parseLikeFluentFields(message));
}

std::string buildPathBookDir(std::string_view dir, std::string_view channel) {
  const std::string_view prefix = channel.substr(0, channel.find('/'));
  return platform::joinPath(dir, prefix) + "_offset.pos";
}

std::string bookmarkFileText(std::string_view xml, std::string_view timeCreated) {
  std::string out = "{\"xml\":";
  json::appendString(out, xml, /*escapeHtml=*/false);
  out += ",\"timeCreated\":";
  json::appendString(out, timeCreated, /*escapeHtml=*/false);
  out += "}\n";
  return out;
}

Error writeCurBookmark(const std::string& dir, const std::string& channel, const std::string& xml) {
  return platform::writeFileWithMode(buildPathBookDir(dir, channel),
                                     bookmarkFileText(xml, formatBookmarkTime(system_clock::now())),
                                     0700);
}

Result<StoredBookmark> readCurBookmark(const std::string& dir, const std::string& channel) {
  const std::string path = buildPathBookDir(dir, channel);
  Result<std::string> text = platform::readWholeFile(path, kMaxBookmarkFileBytes);
  if (!text.ok()) return text.error();
  Result<Value> value = json::decodeValue(*text);
  if (!value.ok()) {
    return Error(fmt::format("bookmark file {}: {}", path, value.error().message()),
                 ErrorCode::kDamagedFile);
  }
  const LogObject* object = value->asObject();
  if (object == nullptr) {
    return Error(fmt::format("bookmark file {}: not a JSON object", path), ErrorCode::kDamagedFile);
  }
  StoredBookmark stored;
  const std::pair<const char*, std::string*> members[] = {{"xml", &stored.Xml},
                                                          {"timeCreated", &stored.TimeCreated}};
  for (const auto& [key, target] : members) {
    const Value* member = object->find(key);
    if (member == nullptr || member->isNull()) continue;
    const std::string* text = member->asString();
    if (text == nullptr) {
      return Error(fmt::format("bookmark file {}: \"{}\" is not a text", path, key),
                   ErrorCode::kDamagedFile);
    }
    *target = *text;
  }
  return stored;
}

std::string formatBookmarkTime(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  {
    std::lock_guard lock(localTimeMutex);
    const std::tm* found = std::localtime(&secs);
    if (found == nullptr) return "";
    local = *found;
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min);
}

system_clock::time_point parseBookmarkTime(std::string_view text) {
  const system_clock::time_point earliest = system_clock::time_point::min();
  // Exactly "YYYY-MM-DD HH:MM", digits where digits belong.
  static constexpr std::string_view kShape = "0000-00-00 00:00";
  if (text.size() != kShape.size()) return earliest;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return earliest;
  }
  auto number = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  std::tm local{};
  local.tm_year = number(0, 4) - 1900;
  local.tm_mon = number(5, 2) - 1;
  local.tm_mday = number(8, 2);
  local.tm_hour = number(11, 2);
  local.tm_min = number(14, 2);
  local.tm_isdst = -1;
  if (local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > 31 || local.tm_hour > 23 ||
      local.tm_min > 59) {
    return earliest;
  }
  std::time_t secs;
  {
    std::lock_guard lock(localTimeMutex);
    secs = std::mktime(&local);
  }
  if (secs == static_cast<std::time_t>(-1)) return earliest;
  return system_clock::from_time_t(secs);
}

bool bookmarkIsRecent(std::string_view timeCreated, system_clock::time_point now,
                      std::int64_t deltaHours) {
  const system_clock::time_point stored = parseBookmarkTime(timeCreated);
  if (stored == system_clock::time_point::min()) return false;
  return stored > now - std::chrono::hours(deltaHours);
}

int timingPeriod(std::string_view channel) { return channel == "Security" ? 50000 : 5000; }

void Winevtlog::Read(const std::string& id, const Quit& quit,
                     ::pelto::Channel<ErrorMessagePtr>& errors,
                     ::pelto::Channel<std::string>& success, bool recover) {
  Error failure;
  try {
    agentlog::info(fmt::format("Opening {} channel in monitoring mode...", Channel));
    RunOutputs outputs;
    if (Error error = outputs.prepare(Common.Output, Channel)) {
      report(errors, id, std::move(error));
      return;
    }
    Result<std::shared_ptr<winlog::WinLogWatcher>> created = winlog::NewWinLogWatcher();
    if (!created.ok()) {
      agentlog::error(
          fmt::format("couldn't create watcher of input '{}'(channel '{}'). Error -> {}",
                      Common.Tag, Channel, created.error().message()));
      return;
    }
    const std::shared_ptr<winlog::WinLogWatcher> watcher = *created;
    // Declared after the watcher's pointer: shut down before it is dropped,
    // and before the outputs close.
    struct ShutdownOnExit {
      winlog::WinLogWatcher& watcher;
      ~ShutdownOnExit() { watcher.Shutdown(); }
    } shutdownOnExit{*watcher};
    auto wakeup = std::make_shared<Wakeup>();
    watcher->Event().attach(wakeup);
    watcher->Error().attach(wakeup);
    subscribe(*watcher, *this);

    NoEventsTimer timer(NoEventsTimer::period(Common.NotReceivedLogsTime, hourUnit));
    Common.compileRegex();

    WorkerSettings settings;
    settings.common = &Common;
    settings.id = id;
    settings.channel = Channel;
    settings.bookDir = BookDir;
    settings.errors = &errors;
    settings.success = &success;
    settings.timer = &timer;
    settings.recover = recover;
    WorkerRun run(std::move(settings));
    run.attach(wakeup);

    const int period = timingPeriod(Channel);
    int countdown = period;
    std::uint64_t lastRecordId = 0;
    const bool debug = agentlog::enabled(agentlog::Level::kDebug);
    for (;;) {
      const std::uint64_t seen = wakeup->generation();
      if (run.workerFailed() || quit->isClosed()) return;
      if (timer.fired()) {
        agentlog::warning(
            fmt::format("Not reving log from more than hour -> '{}'", Common.NotReceivedLogsTime));
        if (run.claimReport()) {
          report(errors, id, NoEventsError(Common.Tag, Channel, Common.NotReceivedLogsTime));
        }
        return;
      }
      if (std::optional<Error> watcherError = watcher->Error().tryReceive()) {
        agentlog::error(fmt::format("Watcher: {}\n\n", watcherError->message()));
        continue;
      }
      std::optional<winlog::WinLogWatcher::EventPtr> event = watcher->Event().tryReceive();
      if (!event || !*event) {
        wakeup->waitChange(seen, std::min<steady_clock::duration>(kReaderPoll, timer.remaining()));
        continue;
      }
      const steady_clock::time_point start = steady_clock::now();
      if (debug) agentlog::debug("Found new event -> " + (*event)->Xml);
      // The event is dropped right after: its texts move into the record.
      LogObject record = std::move(**event).CreateMap();
      event->reset();
      const steady_clock::duration mapMark = steady_clock::now() - start;
      const Value* msg = record.find("Msg");
      const std::string* msgText = msg ? msg->asString() : nullptr;
      if (debug) agentlog::debug("parseLikeFluent. Msg: " + (msgText ? *msgText : std::string()));
      if (msgText != nullptr) {
        // The parse is done before the first store, which may move "Msg".
        std::vector<Field> parsed = parseLikeFluentFields(*msgText);
        storeParsed(record, parsed);
      }
      const steady_clock::duration parseMark = steady_clock::now() - start;
      std::uint64_t recordId = 0;
      if (const Value* value = record.find("RecordId")) {
        if (const auto* number = std::get_if<std::uint64_t>(&value->data)) recordId = *number;
      }
      if (lastRecordId == 0) {
        agentlog::info("NEW ID for LOGID");
      } else if (recordId != lastRecordId + 1) {
        agentlog::error(
            fmt::format("ERROR PERSO LOG: {} > {}. Channel {}", lastRecordId, recordId, Channel));
      }
      const steady_clock::duration idMark = steady_clock::now() - start;
      // A false hand-over means the worker failed: seen at the loop's top.
      if (!run.handOver(std::move(record))) continue;
      const steady_clock::duration total = steady_clock::now() - start;
      if (countdown < 1) {
        agentlog::info(fmt::format(
            "[{}] Total: {}. Queue: {}, LenEventChan: {}. CreateMap: {}, ParseLikeFluent: {}, "
            "LogIdCalc: {}, QueueIns: {}",
            Channel, micros(total), run.queued(), watcher->LenEventChan(), micros(mapMark),
            micros(parseMark - mapMark), micros(idMark - parseMark), micros(total - idMark)));
        countdown = period;
      } else {
        --countdown;
      }
      if (debug) {
        agentlog::debug(fmt::format("New event stored in queue. Queue lenght -> {}", run.queued()));
      }
      lastRecordId = recordId;
    }
  } catch (const std::exception& e) {
    failure = Error(fmt::format("reading channel {} failed: {}", Channel, e.what()));
  }
  agentlog::error(failure.message());
  report(errors, id, std::move(failure));
}

}  // namespace pelto::input
