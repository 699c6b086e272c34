#include "controller/validation.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics.h"
#include "common/quote.h"
#include "config/configuration.h"
#include "controller/file_status.h"
#include "controller/metrics_listener.h"
#include "controller/routing.h"
#include "controller/walk.h"
#include "filter/filter_chain.h"
#include "output/file.h"
#include "output/fluentd.h"
#include "output/forward_batch.h"
#include "output/forward_client.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tcp_socket.h"
#include "winlog/channel_list.h"
#include "winlog/subscription_probe.h"
#include "winlog/winevt.h"

namespace pelto {

namespace {

// A directory of many files would bury the rest of the report.
constexpr std::size_t kMostFilesNamed = 20;

// The service's own working directory under the base directory, where "file"
// outputs write.
constexpr std::string_view kDebugDirectoryName = "debug_directory";

class Report {
 public:
  explicit Report(const std::function<void(std::string_view)>& sayLine) : sayLine_(sayLine) {}

  void line(const std::string& text) { sayLine_(text); }
  void error(const std::string& where, const std::string& text) {
    std::string located = where.empty() ? text : where + ": " + text;
    if (errors_++ == 0) firstError_ = located;
    sayLine_("error: " + located);
  }
  void warning(const std::string& where, const std::string& text) {
    sayLine_("warning: " + (where.empty() ? text : where + ": " + text));
  }

  // The last line; true when nothing was an error.
  bool conclude() {
    if (errors_ == 0) {
      sayLine_("validate: ok");
      return true;
    }
    sayLine_(fmt::format("validate: failed, {} error{}; first: {}", errors_,
                         errors_ == 1 ? "" : "s", firstError_));
    return false;
  }

 private:
  const std::function<void(std::string_view)>& sayLine_;
  int errors_ = 0;
  std::string firstError_;
};

std::string outputLabel(std::size_t index, const outputConf& entry) {
  return fmt::format("output {} ({} {})", index + 1, entry.Type, quote(entry.RegexTag));
}

std::string joinNumbers(const std::vector<std::size_t>& numbers) {
  std::string text;
  for (std::size_t n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text;
}

// The tag of the message without records that proves a collector.
constexpr std::string_view kProbeTag = "pelto.validate";

// How long a collector that asks for a shared key takes to greet, at most:
// it sends its HELO as soon as the connection is up.
constexpr std::chrono::milliseconds kGreetingWait{1000};

// The usual mismatch between a collector and an entry's settings, judged on
// a plain connection of its own, or "" when none shows. A collector that asks
// for a shared key greets at once with a HELO; one that speaks TLS waits for
// a handshake and answers plain text with an alert or an end; a plain one
// acknowledges a message without records.
std::string mismatchHint(const std::string& host, int port, const outputConf& entry,
                         std::chrono::milliseconds deadline) {
  Result<platform::TcpSocket> socket = platform::TcpSocket::connect(host, port, deadline, true);
  if (!socket.ok()) return "";
  char answer[64];
  Result<std::size_t> greeting = socket->receive(answer, sizeof answer, kGreetingWait);
  constexpr std::string_view kHelo = "\x92\xa4HELO";
  if (greeting.ok()) {
    if (entry.Tls) return "the collector does not speak TLS";
    const bool helo = std::string_view(answer, *greeting).substr(0, kHelo.size()) == kHelo;
    if (helo && entry.SharedKey.empty()) {
      return "the collector asks for a shared key: set \"shared_key\"";
    }
    return "";
  }
  if (greeting.error().code() != ErrorCode::kTimedOut) return "";
  const std::string chunk = output::ChunkIds().next();
  if (socket->sendAll(output::messageWithoutRecords(output::WireFormat::kJson, kProbeTag, chunk),
                      deadline)) {
    return entry.Tls ? "" : "the collector seems to expect TLS: set \"tls\"";
  }
  Result<std::size_t> reply = socket->receive(answer, sizeof answer, deadline);
  // A TLS alert record begins with 21, then the major version 3.
  const bool tlsAlert = reply.ok() && *reply >= 2 && answer[0] == '\x15' && answer[1] == '\x03';
  const bool ended = !reply.ok() && (reply.error().code() == ErrorCode::kConnectionClosed ||
                                     reply.error().code() == ErrorCode::kConnectionReset);
  if (tlsAlert || ended) return entry.Tls ? "" : "the collector seems to expect TLS: set \"tls\"";
  if (!reply.ok()) return "";
  // A collector slower to greet than kGreetingWait (a loaded host) still
  // greets first: its HELO arrives before any answer to the message.
  if (std::string_view(answer, *reply).substr(0, kHelo.size()) == kHelo) {
    if (entry.Tls) return "the collector does not speak TLS";
    return entry.SharedKey.empty() ? "the collector asks for a shared key: set \"shared_key\"" : "";
  }
  if (answer[0] != '{') return "";
  if (entry.Tls) return "the collector does not speak TLS";
  if (!entry.SharedKey.empty()) {
    return "the collector does not ask for a shared key: remove \"shared_key\"";
  }
  return "";
}

bool routesTo(const inputConf& in, const outputConf& out) {
  for (const std::string& tag : routingTags(in)) {
    if (patternFinds(out.CompiledTag, tag)) return true;
  }
  return false;
}

class Validation {
 public:
  Validation(const ValidationSettings& settings, Report& report)
      : settings_(settings), report_(report) {}

  void run() {
    report_.line(fmt::format("validate: configuration {}, base directory {}",
                             absolute(settings_.configurationPath), settings_.baseDirectory));
    enterBaseDirectory();
    std::optional<Configuration> loaded = load();
    if (!loaded) return;
    configuration_ = std::move(*loaded);
    // The service ends on the first pattern that does not compile: the
    // rest would be checked against a configuration it never runs.
    if (Error error = compileInputOutputPatterns(configuration_)) {
      report_.error("", error.message());
      return;
    }
    checkMetricsAddress(configuration_.Settings.MetricsAddress);
    for (std::size_t i = 0; i < configuration_.Input.size(); ++i) checkInput(i);
    for (std::size_t i = 0; i < configuration_.Output.size(); ++i) checkOutput(i);
  }

 private:
  void enterBaseDirectory() {
    Result<FileStatus> status = statFile(settings_.baseDirectory);
    if (status.ok() && status->isDirectory) {
      baseExists_ = true;
      if (Error error = platform::changeDirectory(settings_.baseDirectory)) {
        report_.error("base directory", error.message());
      }
      return;
    }
    report_.line(fmt::format("base directory {} does not exist yet: the service creates it",
                             settings_.baseDirectory));
  }

  // Where the service, working in the base directory, finds `path`.
  std::string asTheServiceSees(const std::string& path) const {
    if (baseExists_) return path;
    Result<std::string> absolute = platform::absolutePath(path);
    if (absolute.ok() && *absolute == path) return path;
    return platform::joinPath(settings_.baseDirectory, path);
  }

  // `path` as the service finds it, in absolute form, for the report: a
  // relative path in a configuration is easily taken from the wrong place.
  std::string absolute(const std::string& path) const {
    Result<std::string> resolved = platform::absolutePath(asTheServiceSees(path));
    return resolved.ok() ? *resolved : path;
  }

  std::optional<Configuration> load() {
    Result<std::string> content = platform::readWholeFile(
        asTheServiceSees(settings_.configurationPath), kMaxConfigurationBytes);
    Result<Configuration> configuration =
        content.ok() ? checkConfiguration(*content) : Result<Configuration>(content.error());
    if (!configuration.ok()) {
      report_.error("", fmt::format("Cannot correctly parse configuration file: {}",
                                    configuration.error().message()));
      return std::nullopt;
    }
    report_.line(fmt::format("configuration: {} input{}, {} output{}", configuration->Input.size(),
                             configuration->Input.size() == 1 ? "" : "s",
                             configuration->Output.size(),
                             configuration->Output.size() == 1 ? "" : "s"));
    for (const std::string& warning : configuration->Warnings) report_.warning("", warning);
    return std::move(*configuration);
  }

  // The service logs an address it cannot bind and runs on without metrics.
  // Only a warning here: beside a running service, the service itself holds
  // the address.
  void checkMetricsAddress(const std::string& address) {
    if (address.empty()) return;
    metrics::Registry registry;
    Result<std::unique_ptr<MetricsListener>> listener =
        MetricsListener::start(address, registry, [] { return std::vector<std::string>(); });
    if (!listener.ok()) {
      report_.warning("", fmt::format("Cannot serve metrics on {}: {} (a running service may "
                                      "hold it). The service would run without metrics.",
                                      address, listener.error().message()));
      return;
    }
    report_.line(fmt::format("metrics_address {}: can be bound", address));
  }

  void checkInput(std::size_t index) {
    const inputConf& entry = configuration_.Input[index];
    const std::string label = inputLabel(index, entry);
    if (Error error = filter::firstRegexFailure(entry.Filters, entry.Tag)) {
      report_.error(label, error.message());
    }
    if (entry.Type == "tail" || entry.Type == "csv") {
      checkDirectory(label, entry);
    } else if (entry.Type == "winevt") {
      checkChannel(label, entry);
    } else {
      report_.error(label, fmt::format("Input type '{}' not supported. Supported ones are in "
                                       "Pelto DOC. Skipped.",
                                       entry.Type));
      return;
    }
    std::vector<std::size_t> outputs;
    for (std::size_t i = 0; i < configuration_.Output.size(); ++i) {
      if (routesTo(entry, configuration_.Output[i])) outputs.push_back(i + 1);
    }
    if (outputs.empty()) {
      report_.warning(label, "no output's tag matches: the service reads nothing of it");
    } else {
      report_.line(fmt::format("{}: ships to output{} {}", label, outputs.size() == 1 ? "" : "s",
                               joinNumbers(outputs)));
    }
  }

  // The walk of the service's start: the files it would follow now.
  void checkDirectory(const std::string& label, const inputConf& entry) {
    const bool tail = entry.Type == "tail";
    const std::string directory = asTheServiceSees(entry.Directory);
    std::vector<std::string> matching;
    std::size_t tooOld = 0;
    bool readable = true;
    walkDirectory(directory, [&](const std::string& path, const WalkEntry& walked,
                                 const Error& error) {
      if (error) {
        readable = false;
        report_.error(label, fmt::format("Failure accessing path {}: {}", tail ? path : quote(path),
                                         error.message()));
        return WalkAction::kSkip;
      }
      if (walked.isDirectory) {
        const bool enters = entry.Recursive || walked.name == platform::baseName(entry.Directory);
        return enters ? WalkAction::kContinue : WalkAction::kSkip;
      }
      if (!selectsFile(entry, walked.name)) return WalkAction::kContinue;
      Result<FileStatus> status = statFile(path);
      if (!status.ok() || !status->isRegular) return WalkAction::kContinue;
      if (tail && !maxDeltaAllows(entry.MaxDeltaHLastEdit, status->modified)) {
        ++tooOld;
        return WalkAction::kContinue;
      }
      if (tail) {
        // The service starts one routine per file, for the first entry
        // that selects it.
        auto [reader, first] = tailReaders_.try_emplace(path, label);
        if (!first) report_.warning("", sharedFileWarning(path, reader->second, label));
      }
      matching.push_back(relativeTo(directory, path));
      return WalkAction::kContinue;
    });
    if (!readable && matching.empty()) return;
    std::string text = fmt::format("{}: directory {}: {} file{} match", label, absolute(directory),
                                   matching.size(), matching.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < matching.size() && i < kMostFilesNamed; ++i) {
      text += (i == 0 ? ": " : ", ") + matching[i];
    }
    if (matching.size() > kMostFilesNamed) {
      text += fmt::format(" and {} more", matching.size() - kMostFilesNamed);
    }
    if (tooOld > 0) {
      text += fmt::format(" ({} more not modified within max_delta)", tooOld);
    }
    report_.line(text);
    if (tail && entry.WatchForNewFile) {
      report_.line(fmt::format("{}: new files in {} are followed", label, absolute(directory)));
    }
  }

  static std::string relativeTo(const std::string& directory, const std::string& path) {
    if (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0) {
      std::string rest = path.substr(directory.size());
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(0, 1);
      if (!rest.empty()) return rest;
    }
    return path;
  }

  void checkChannel(const std::string& label, const inputConf& entry) {
    if (entry.Channels.empty()) {
      checkOneChannel(label, entry, entry.Channel);
      return;
    }
    Result<std::vector<std::string>> all = listChannels();
    if (!all.ok()) {
      report_.error(label, fmt::format("cannot list the channels: {}", all.error().message()));
      return;
    }
    for (const std::string& pattern : entry.Channels) {
      if (!winlog::hasWildcards(pattern)) {
        checkOneChannel(label, entry, pattern);
        continue;
      }
      std::vector<std::string> matched;
      for (const std::string& name : *all) {
        if (!winlog::channelPatternMatches(pattern, name)) continue;
        Result<winlog::ChannelFacts> facts = winlog::ReadChannelFacts(name);
        if (facts.ok() && !facts->subscribable()) {
          report_.line(fmt::format(
              "{}: channel {}: skipped ({})", label, name,
              facts->enabled ? winlog::channelTypeName(facts->type) : std::string("disabled")));
          continue;
        }
        matched.push_back(name);
      }
      if (matched.empty()) {
        report_.line(
            fmt::format("{}: channels {}: match no channel (yet); the service looks "
                        "again every {} seconds",
                        label, pattern, entry.ChannelCheckSeconds));
        continue;
      }
      // The query is read by the event log, the same for every channel.
      checkOneChannel(label, entry, matched.front());
      for (std::size_t i = 1; i < matched.size(); ++i) {
        report_.line(fmt::format("{}: channel {}: exists", label, matched[i]));
      }
    }
  }

  Result<std::vector<std::string>> listChannels() {
    if (Error error = bindEventLog()) return error;
    return winlog::ListChannels();
  }

  Error bindEventLog() {
    if (!eventLogBound_) {
      // Binding through the library's table ends the process when the API
      // is missing; here that is one more error to report.
      Result<platform::EventLogFunctions> functions = platform::loadEventLogFunctions();
      if (!functions.ok()) return functions.error();
      eventLogBound_ = true;
    }
    return Error();
  }

  void checkOneChannel(const std::string& label, const inputConf& entry,
                       const std::string& channel) {
    const std::string& query = entry.Query;
    if (Error error = openChannel(channel, query)) {
      if (error.code() == ErrorCode::kChannelNotFound) {
        // The service waits for it (an application not installed yet).
        report_.warning(label, fmt::format("channel {}: {} The service looks for it again every "
                                           "{} seconds.",
                                           channel, error.message(), entry.ChannelCheckSeconds));
      } else if (error.code() == ErrorCode::kInvalidQuery) {
        report_.error(
            label, fmt::format("channel {}: query {}: {}", channel, quote(query), error.message()));
      } else {
        report_.error(label, fmt::format("channel {}: {}", channel, error.message()));
      }
      return;
    }
    report_.line(fmt::format("{}: channel {}: exists", label, channel));
  }

  // Subscribes to the channel's future events as a routine starting
  // without a bookmark does, and ends the subscription at once.
  Error openChannel(const std::string& channel, const std::string& query) {
    if (Error error = bindEventLog()) return error;
    return winlog::ProbeSubscription(channel, query);
  }

  void checkOutput(std::size_t index) {
    const outputConf& entry = configuration_.Output[index];
    const std::string label = outputLabel(index, entry);
    const std::string debugDirectory =
        platform::joinPath(settings_.baseDirectory, kDebugDirectoryName);
    std::shared_ptr<output::Output> object = newOutputFor(entry, debugDirectory);
    if (auto* file = dynamic_cast<output::File*>(object.get())) {
      report_.line(fmt::format("{}: debug file {}", label,
                               output::buildPathDebugDir(file->DebugDir(), file->Filename())));
    } else if (auto* fluentd = dynamic_cast<output::Fluentd*>(object.get())) {
      if (std::string warning = uncheckedCertificateWarning(entry); !warning.empty()) {
        report_.warning(label, warning);
      }
      // The files TLS reads, as the service finds them: a relative name is
      // taken from the base directory, not from where validate runs.
      if (entry.Tls) {
        for (const auto& [key, path] : {std::pair{"ca_file", &entry.Tls->CaFile},
                                        std::pair{"cert_file", &entry.Tls->CertFile},
                                        std::pair{"key_file", &entry.Tls->KeyFile}}) {
          if (!path->empty()) report_.line(fmt::format("{}: {} {}", label, key, absolute(*path)));
        }
      }
      checkCollector(label, entry, *fluentd);
    } else {
      report_.error(label, fmt::format("Output type -> '{}' ... not supported. Supported ones are "
                                       "[fluentd/file]. Skipped.",
                                       entry.Type));
    }
    bool reached = false;
    for (const inputConf& in : configuration_.Input) reached = reached || routesTo(in, entry);
    if (!reached) report_.warning(label, "no input's tag matches: nothing is shipped to it");
  }

  // Every server of the entry, standby ones too: each must be reachable
  // when its turn comes.
  void checkCollector(const std::string& label, const outputConf& entry,
                      const output::Fluentd& fluentd) {
    for (const output::ForwardServer& server : fluentd.Servers()) {
      output::ForwardSettings client = fluentd.clientSettings();
      client.host = server.host;
      client.port = server.port;
      client.connectTimeout = settings_.collectorDeadline;
      client.writeTimeout = settings_.collectorDeadline;
      client.ackTimeout = settings_.collectorDeadline;
      client.maxRetries = 0;
      output::ForwardClient probe(std::move(client));
      std::string collector =
          fmt::format("collector {}:{}", probe.settings().host, probe.settings().port);
      if (entry.Tls && !entry.SharedKey.empty()) {
        collector += " (tls, shared key)";
      } else if (entry.Tls) {
        collector += " (tls)";
      } else if (!entry.SharedKey.empty()) {
        collector += " (shared key)";
      }
      if (server.standby) collector += " (standby)";
      const auto hint = [&] {
        // A loaded host may answer the look late or in an order it shows
        // nothing in: a few looks before the line goes without a hint.
        std::string text;
        for (int look = 0; look < 3 && text.empty(); ++look) {
          text = mismatchHint(probe.settings().host, probe.settings().port, entry,
                              settings_.collectorDeadline);
        }
        return text.empty() ? text : "; " + text;
      };
      if (Error error = probe.connect()) {
        probe.close();
        report_.error(label,
                      fmt::format("{}: cannot connect: {}{}", collector, error.message(),
                                  error.code() == ErrorCode::kConnectionRefused ? "" : hint()));
        continue;
      }
      Error error = probe.roundTrip(kProbeTag);
      probe.close();
      if (error) {
        // The greeting itself says what is wrong; a look of its own could
        // miss it on a loaded host.
        std::string why = error.code() == ErrorCode::kUnaskedGreeting
                              ? "; the collector asks for a shared key: set \"shared_key\""
                              : hint();
        report_.error(label, fmt::format("{}: connected, but a message without records was not "
                                         "acknowledged: {}{}",
                                         collector, error.message(), why));
        continue;
      }
      report_.line(fmt::format("{}: {}: reachable", label, collector));
    }
  }

  const ValidationSettings& settings_;
  Report& report_;
  Configuration configuration_;
  bool baseExists_ = false;
  bool eventLogBound_ = false;
  // Each text file a "tail" entry selects, with the first entry that does.
  std::map<std::string, std::string> tailReaders_;
};

}  // namespace

bool validateConfiguration(const ValidationSettings& settings,
                           const std::function<void(std::string_view line)>& sayLine) {
  Report report(sayLine);
  try {
    Validation(settings, report).run();
  } catch (const std::exception& e) {
    report.error("", std::string("unexpected failure: ") + e.what());
  }
  return report.conclude();
}

}  // namespace pelto
