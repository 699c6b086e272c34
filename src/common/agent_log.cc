#include "common/agent_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "common/json_writer.h"
#include "common/quote.h"
#include "common/rotating_writer.h"
#include "platform/local_time.h"

namespace pelto::agentlog {
namespace {

using std::chrono::system_clock;

struct Sink {
  std::unique_ptr<RotatingWriter> writer;
  std::string version;
};

struct State {
  std::atomic<Level> minimum{Level::kInfo};
  std::atomic<bool> reportCaller{false};
  std::atomic<FatalHook> fatalHook{nullptr};
  std::atomic<EntryHookForTests> entryHook{nullptr};
  std::atomic<ClockForTests> clock{nullptr};

  std::mutex mu;  // guards sink
  // Shared so that setup() can replace it while other threads write through
  // the previous one; null until setup().
  std::shared_ptr<Sink> sink;

  std::mutex stderrMu;  // one plain-text entry per write to standard error

  // At exit (fatal included) the writer finishes compressing its copies;
  // threads still logging then fall back to standard error.
  ~State() {
    std::shared_ptr<Sink> last;
    std::lock_guard lock(mu);
    last = std::move(sink);
  }
};

State& state() {
  static State s;
  return s;
}

system_clock::time_point now() {
  ClockForTests clock = state().clock.load();
  return clock != nullptr ? clock() : system_clock::now();
}

// A JSON string as every text the agent writes: "<", ">" and "&" escaped,
// invalid UTF-8 replaced.
void appendJsonString(std::string& out, std::string_view s) { json::appendString(out, s); }

std::string callerFile(const SourceLocation& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

std::string jsonEntry(Level level, std::string_view message, const SourceLocation& where,
                      bool caller, const std::string& version, system_clock::time_point time) {
  // Members in ascending order of their names.
  std::string out;
  out.reserve(message.size() + 128);
  out += '{';
  if (caller) {
    out += "\"file\":";
    appendJsonString(out, callerFile(where));
    out += ",\"func\":";
    appendJsonString(out, where.function_name());
    out += ',';
  }
  out += "\"level\":";
  appendJsonString(out, levelName(level));
  out += ",\"msg\":";
  appendJsonString(out, message);
  out += ",\"pelto_version\":";
  appendJsonString(out, version);
  out += ",\"time\":";
  appendJsonString(out, platform::formatRfc1123Local(time));
  out += "}\n";
  return out;
}

std::string plainEntry(Level level, std::string_view message, const SourceLocation& where,
                       bool caller, system_clock::time_point time) {
  std::string out = "time=" + quote(platform::formatRfc1123Local(time));
  out += " level=";
  out += levelName(level);
  out += " msg=" + quote(message);
  if (caller) {
    out += " func=" + quote(where.function_name());
    out += " file=" + quote(callerFile(where));
  }
  out += '\n';
  return out;
}

void writeStderr(const std::string& text) {
  std::lock_guard lock(state().stderrMu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

Error setup(const std::string& path, std::string version) {
  RotatingWriter::Options options;
  options.maxBytes = 5 * 1048576;
  options.maxBackups = 3;
  options.maxAgeDays = 72;
  options.compress = true;
  auto sink = std::make_shared<Sink>();
  sink->writer = std::make_unique<RotatingWriter>(path, options, [] { return now(); });
  sink->version = std::move(version);
  // Opening now turns an unusable path into an error for the caller instead
  // of a complaint on standard error at every entry.
  if (Error err = sink->writer->write("")) return err;

  State& s = state();
  s.reportCaller.store(false);
  {
    std::lock_guard lock(s.mu);
    std::swap(s.sink, sink);
  }
  // The previous sink, if any, is released here, outside the lock.
  return Error();
}

void setLevel(Level level) { state().minimum.store(level); }
Level level() { return state().minimum.load(); }
bool enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(state().minimum.load());
}
void setReportCaller(bool on) { state().reportCaller.store(on); }
bool reportCaller() { return state().reportCaller.load(); }

void log(Level level, std::string_view message, SourceLocation where) {
  if (!enabled(level)) return;
  State& s = state();
  if (EntryHookForTests hook = s.entryHook.load()) hook(level, message);
  system_clock::time_point time = now();
  bool caller = s.reportCaller.load();
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(s.mu);
    sink = s.sink;
  }
  if (sink == nullptr) {
    writeStderr(plainEntry(level, message, where, caller, time));
    return;
  }
  Error err = sink->writer->write(jsonEntry(level, message, where, caller, sink->version, time));
  if (err) writeStderr("Failed to write to log, " + err.message() + "\n");
}

void fatal(std::string_view m, SourceLocation w) {
  log(Level::kFatal, m, w);
  if (FatalHook hook = state().fatalHook.load()) {
    hook(m);
    std::abort();  // the hook broke its contract by returning
  }
  // The file writer does not buffer; standard error may.
  std::fflush(stderr);
  std::exit(1);
}

void setFatalHookForTests(FatalHook hook) { state().fatalHook.store(hook); }
EntryHookForTests setEntryHookForTests(EntryHookForTests hook) {
  return state().entryHook.exchange(hook);
}
void setClockForTests(ClockForTests clock) { state().clock.store(clock); }

}  // namespace pelto::agentlog
