/*
 * Compiles the configuration's text patterns into shared expression objects and uses them to route
 * records: each input gets its filename, exclude and multiline_start patterns compiled, and each
 * output its tag pattern. For an input entry, every routing tag (its own tag plus each
 * rewrite_tag's new tag) is matched against every output's compiled tag, and each match gets a new
 * output object in the map under that tag. Compilation must come before routing, since a pattern
 * left uncompiled (null) matches nothing. Also builds the labels and warning texts that name
 * entries in the log.
 */
#include "controller/routing.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/agent_log.h"
#include "common/quote.h"
#include "filter/regex.h"
#include "output/file.h"
#include "output/fluentd.h"
#include "output/output_metrics.h"
#include "platform/paths.h"
#include "platform/tcp_socket.h"

namespace pelto {

namespace {

// The compiled expression as the configuration types hold it: the engine's
// object, kept alive by the Regex that owns it.
Result<std::shared_ptr<const re2::RE2>> compilePattern(const std::string& pattern) {
  Result<std::shared_ptr<const filter::Regex>> compiled = filter::RegexCompile(pattern);
  if (!compiled.ok()) return compiled.error();
  const std::shared_ptr<const filter::Regex>& regex = *compiled;
  // Aliasing constructor: the pointer addresses the RE2 engine object but shares ownership with
  // the Regex, so the matcher lives as long as any configuration holder keeps it.
  return std::shared_ptr<const re2::RE2>(regex, &regex->matcher());
}

// An optional pattern of an input entry: left empty when not given.
Error compileOptional(const inputConf& in, std::string_view key, const std::string& pattern,
                      std::shared_ptr<const re2::RE2>& compiled) {
  // An empty pattern leaves `compiled` as it was (null unless set earlier) and is not an error.
  if (pattern.empty()) return Error();
  Result<std::shared_ptr<const re2::RE2>> result = compilePattern(pattern);
  if (!result.ok()) {
    return Error(fmt::format("Cannot compile '{}' field on input tagged as '{}': {}.", key, in.Tag,
                             result.error().message()));
  }
  compiled = std::move(*result);
  return Error();
}

}  // namespace

Error compileInputOutputPatterns(Configuration& configuration) {
  for (inputConf& in : configuration.Input) {
    // Unlike exclude and multiline_start, the filename pattern is compiled even when empty.
    Result<std::shared_ptr<const re2::RE2>> compiled = compilePattern(in.RegexFilename);
    if (!compiled.ok()) {
      agentlog::debug(
          fmt::format("RegexFileName -> {} ... on input tagged {}", in.RegexFilename, in.Tag));
      // Stops at the first failure; entries already handled keep their compiled patterns.
      return Error(fmt::format("Cannot compile 'path' field on input tagged as '{}': {}.", in.Tag,
                               compiled.error().message()));
    }
    in.CompiledFilename = std::move(*compiled);
    if (Error e = compileOptional(in, "exclude", in.RegexExclude, in.CompiledExclude)) return e;
    if (Error e =
            compileOptional(in, "multiline_start", in.MultilineStart, in.CompiledMultilineStart)) {
      return e;
    }
  }
  for (outputConf& out : configuration.Output) {
    Result<std::shared_ptr<const re2::RE2>> compiled = compilePattern(out.RegexTag);
    if (!compiled.ok()) {
      agentlog::debug(fmt::format("RegexTag -> {} ... on output type -> {} ... to host -> {}",
                                  out.RegexTag, out.Type, out.Host));
      // An output has no tag of its own, so the message names it by its tag pattern.
      return Error(fmt::format("Cannot compile 'tag' field on output tagged as '{}': {}.",
                               out.RegexTag, compiled.error().message()));
    }
    out.CompiledTag = std::move(*compiled);
  }
  return Error();
}

void compileInputOutputRegex(Configuration& configuration) {
  // An Error converts to true only when it holds a failure, so success falls through silently.
  if (Error e = compileInputOutputPatterns(configuration)) agentlog::fatal(e.message());
}

bool patternFinds(const std::shared_ptr<const re2::RE2>& pattern, std::string_view text) {
  // A null pattern (never compiled, or an empty optional one) finds nothing.
  if (pattern == nullptr) return false;
  // UNANCHORED search over the whole text with no capture groups: tag pattern "app" finds a match
  // in "myapp.prod".
  return pattern->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                        re2::RE2::UNANCHORED, nullptr, 0);
}

bool selectsFile(const inputConf& entry, std::string_view name) {
  // A null exclude excludes nothing. With filename "\.log" and exclude "debug", "app.log" is
  // selected and "debug.log" is not.
  return patternFinds(entry.CompiledFilename, name) &&
         (entry.CompiledExclude == nullptr || !patternFinds(entry.CompiledExclude, name));
}

std::vector<std::string> routingTags(const inputConf& entry) {
  // Because duplicates stay, two rewrite_tag filters with one new_tag make relatedOutputsOf route
  // that tag twice, so map[tag] gets two objects for each matching output.
  std::vector<std::string> tags{entry.Tag};
  for (const Filter& filter : entry.Filters) {
    if (filter.Type == "rewrite_tag") tags.push_back(filter.NewTag);
  }
  return tags;
}

std::shared_ptr<output::Output> newOutputFor(const outputConf& out,
                                             const std::string& debugDirectory) {
  std::shared_ptr<output::Output> object;
  if (out.Type == "file") {
    object = std::make_shared<output::File>(out.Filename, debugDirectory);
  } else if (out.Type == "fluentd") {
    // The schema bounds "port" to what a port can be, and the shipping
    // keys to their ranges and names.
    output::Shipping shipping;
    shipping.maxInFlight = static_cast<int>(out.MaxInFlight);
    shipping.batchSize = static_cast<int>(out.BatchSize);
    shipping.flushInterval = std::chrono::milliseconds{out.FlushIntervalMs};
    // Any format other than "msgpack" ships JSON, and any compress value other than "gzip" ships
    // uncompressed.
    shipping.format =
        out.Format == "msgpack" ? output::WireFormat::kMsgpack : output::WireFormat::kJson;
    shipping.compression =
        out.Compress == "gzip" ? output::Compression::kGzip : output::Compression::kNone;
    shipping.sharedKey = out.SharedKey;
    shipping.selfHostname = out.SelfHostname;
    shipping.username = out.Username;
    shipping.password = out.Password;
    if (out.Tls) {
      // Absolute, so that a file that cannot be loaded is named where it was
      // looked for; the same file either way, the working directory fixed.
      auto absolute = [](const std::string& path) {
        return path.empty() ? path : platform::shownPath(path);
      };
      platform::TlsSettings tls;
      tls.caFile = absolute(out.Tls->CaFile);
      tls.verify = out.Tls->Verify;
      tls.certFile = absolute(out.Tls->CertFile);
      tls.keyFile = absolute(out.Tls->KeyFile);
      // Any min_version other than "1.3" falls back to 1.2.
      tls.minVersion = out.Tls->MinVersion == "1.3" ? platform::TlsSettings::MinVersion::k1_3
                                                    : platform::TlsSettings::MinVersion::k1_2;
      shipping.tls = tls;
      shipping.serverName = out.Tls->ServerName;
    }
    std::vector<output::ForwardServer> servers;
    for (const serverConf& server : out.Servers) {
      servers.push_back({server.Host, static_cast<int>(server.Port), server.Standby});
    }
    // Without a "servers" list, the single host and port become the only server, not a standby.
    if (servers.empty()) servers.push_back({out.Host, static_cast<int>(out.Port), false});
    object = std::make_shared<output::Fluentd>(std::move(servers), std::move(shipping));
  }
  // Stays null for any type other than "file" and "fluentd".
  return object;
}

std::string uncheckedCertificateWarning(const outputConf& out) {
  // Only a fluentd output with a tls block and verify false gets a warning; every other case
  // returns empty.
  if (out.Type != "fluentd" || !out.Tls || out.Tls->Verify) return "";
  return "\"verify\": false turns the collector's certificate checks off: a man in the middle "
         "can read and change what is shipped, and relay the shared-key handshake";
}

void warnAboutUncheckedCertificates(const std::vector<outputConf>& outputs) {
  for (const outputConf& out : outputs) {
    std::string warning = uncheckedCertificateWarning(out);
    if (warning.empty()) continue;
    // Several collectors are named by the first, as their log lines are.
    const bool listed = !out.Servers.empty();
    const std::string& host = listed ? out.Servers.front().Host : out.Host;
    const auto port = static_cast<int>(listed ? out.Servers.front().Port : out.Port);
    agentlog::warning(fmt::format("fluentd output {} (tag {}): {}",
                                  platform::formatEndpoint(host, port), quote(out.RegexTag),
                                  warning));
  }
}

void calculateRelatedOutput(output::OutputMap& map, const std::string& tag,
                            const std::vector<outputConf>& outputs,
                            const std::string& debugDirectory) {
  for (const outputConf& out : outputs) {
    if (!patternFinds(out.CompiledTag, tag)) continue;
    std::shared_ptr<output::Output> object = newOutputFor(out, debugDirectory);
    // Null here means an unsupported type, which is skipped without affecting the other outputs.
    if (object == nullptr) {
      agentlog::error(fmt::format(
          "Output type -> '{}' ... not supported. Supported ones are [fluentd/file]. Skipped.",
          out.Type));
      continue;
    }
    // Several collectors are named by the first, as their log lines are.
    const bool listed = !out.Servers.empty();
    const std::string& host = listed ? out.Servers.front().Host : out.Host;
    const auto port = static_cast<int>(listed ? out.Servers.front().Port : out.Port);
    // The metrics name is "file:" plus the file name, or "fluentd:" plus the first collector's
    // endpoint.
    object->setMetrics(
        out.Type == "file"
            ? output::OutputMetrics::named("file:" + out.Filename, output::OutputKind::kFile)
            : output::OutputMetrics::named("fluentd:" + platform::formatEndpoint(host, port)));
    // map[tag] creates the key only on the first match, so a tag that no output matches adds no
    // key. This is why relatedOutputsOf can return an empty map.
    map[tag].push_back(std::move(object));
  }
}

output::OutputMap relatedOutputsOf(const inputConf& entry, const std::vector<outputConf>& outputs,
                                   const std::string& debugDirectory) {
  output::OutputMap map;
  for (const std::string& tag : routingTags(entry)) {
    calculateRelatedOutput(map, tag, outputs, debugDirectory);
  }
  return map;
}

std::string inputLabel(std::size_t index, const inputConf& entry) {
  // Index 0 with type tail and tag app gives input 1 (tail "app").
  return fmt::format("input {} ({} {})", index + 1, entry.Type, quote(entry.Tag));
}

std::string sharedFileWarning(const std::string& path, const std::string& readerLabel,
                              const std::string& skippedLabel) {
  // skippedLabel is used twice: once as the entry that selects the file and once as the one that
  // gets nothing.
  return fmt::format(
      "{} selects {}, which {} reads already: a file is read once, so {} gets none of it. To "
      "ship one file two ways, keep one entry and give it a \"rewrite_tag\" filter whose "
      "\"new_tag\" another output's tag matches (README.md, \"One file, two destinations\")",
      skippedLabel, path, readerLabel, skippedLabel);
}

}  // namespace pelto
