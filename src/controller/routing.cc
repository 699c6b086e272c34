#include "controller/routing.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>

#include "common/agent_log.h"
#include "filter/regex.h"
#include "output/file.h"
#include "output/fluentd.h"
#include "output/output_metrics.h"
#include "platform/tcp_socket.h"

namespace pelto {

namespace {

// The compiled expression as the configuration types hold it: the engine's
// object, kept alive by the Regex that owns it.
Result<std::shared_ptr<const re2::RE2>> compilePattern(const std::string& pattern) {
  Result<std::shared_ptr<const filter::Regex>> compiled = filter::RegexCompile(pattern);
  if (!compiled.ok()) return compiled.error();
  const std::shared_ptr<const filter::Regex>& regex = *compiled;
  return std::shared_ptr<const re2::RE2>(regex, &regex->matcher());
}

// An optional pattern of an input entry: left empty when not given.
void compileOptional(const inputConf& in, std::string_view key, const std::string& pattern,
                     std::shared_ptr<const re2::RE2>& compiled) {
  if (pattern.empty()) return;
  Result<std::shared_ptr<const re2::RE2>> result = compilePattern(pattern);
  if (!result.ok()) {
    agentlog::fatal(fmt::format("Cannot compile '{}' field on input tagged as '{}': {}.", key,
                                in.Tag, result.error().message()));
  }
  compiled = std::move(*result);
}

}  // namespace

void compileInputOutputRegex(Configuration& configuration) {
  for (inputConf& in : configuration.Input) {
    Result<std::shared_ptr<const re2::RE2>> compiled = compilePattern(in.RegexFilename);
    if (!compiled.ok()) {
      agentlog::debug(
          fmt::format("RegexFileName -> {} ... on input tagged {}", in.RegexFilename, in.Tag));
      agentlog::fatal(fmt::format("Cannot compile 'path' field on input tagged as '{}': {}.",
                                  in.Tag, compiled.error().message()));
    }
    in.CompiledFilename = std::move(*compiled);
    compileOptional(in, "exclude", in.RegexExclude, in.CompiledExclude);
    compileOptional(in, "multiline_start", in.MultilineStart, in.CompiledMultilineStart);
  }
  for (outputConf& out : configuration.Output) {
    Result<std::shared_ptr<const re2::RE2>> compiled = compilePattern(out.RegexTag);
    if (!compiled.ok()) {
      agentlog::debug(fmt::format("RegexTag -> {} ... on output type -> {} ... to host -> {}",
                                  out.RegexTag, out.Type, out.Host));
      agentlog::fatal(fmt::format("Cannot compile 'tag' field on output tagged as '{}': {}.",
                                  out.RegexTag, compiled.error().message()));
    }
    out.CompiledTag = std::move(*compiled);
  }
}

bool patternFinds(const std::shared_ptr<const re2::RE2>& pattern, std::string_view text) {
  if (pattern == nullptr) return false;
  return pattern->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                        re2::RE2::UNANCHORED, nullptr, 0);
}

bool selectsFile(const inputConf& entry, std::string_view name) {
  return patternFinds(entry.CompiledFilename, name) &&
         (entry.CompiledExclude == nullptr || !patternFinds(entry.CompiledExclude, name));
}

std::vector<std::string> routingTags(const inputConf& entry) {
  std::vector<std::string> tags{entry.Tag};
  for (const Filter& filter : entry.Filters) {
    if (filter.Type == "rewrite_tag") tags.push_back(filter.NewTag);
  }
  return tags;
}

void calculateRelatedOutput(output::OutputMap& map, const std::string& tag,
                            const std::vector<outputConf>& outputs,
                            const std::string& debugDirectory) {
  for (const outputConf& out : outputs) {
    if (!patternFinds(out.CompiledTag, tag)) continue;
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
      shipping.format =
          out.Format == "msgpack" ? output::WireFormat::kMsgpack : output::WireFormat::kJson;
      shipping.compression =
          out.Compress == "gzip" ? output::Compression::kGzip : output::Compression::kNone;
      shipping.sharedKey = out.SharedKey;
      shipping.selfHostname = out.SelfHostname;
      shipping.username = out.Username;
      shipping.password = out.Password;
      if (out.Tls) {
        platform::TlsSettings tls;
        tls.caFile = out.Tls->CaFile;
        tls.verify = out.Tls->Verify;
        tls.certFile = out.Tls->CertFile;
        tls.keyFile = out.Tls->KeyFile;
        tls.minVersion = out.Tls->MinVersion == "1.3" ? platform::TlsSettings::MinVersion::k1_3
                                                      : platform::TlsSettings::MinVersion::k1_2;
        shipping.tls = tls;
        shipping.serverName = out.Tls->ServerName;
      }
      object = std::make_shared<output::Fluentd>(out.Host, static_cast<int>(out.Port),
                                                 std::move(shipping));
    } else {
      agentlog::error(fmt::format(
          "Output type -> '{}' ... not supported. Supported ones are [fluentd/file]. Skipped.",
          out.Type));
      continue;
    }
    object->setMetrics(output::OutputMetrics::named(
        out.Type == "file"
            ? "file:" + out.Filename
            : "fluentd:" + platform::formatEndpoint(out.Host, static_cast<int>(out.Port))));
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

}  // namespace pelto
