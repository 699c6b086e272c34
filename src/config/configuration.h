// The configuration file: its decoded form, and loading it (read, validate
// against the embedded schema, keep a backup copy, decode with defaults).
//
// Member names are the configuration's own names so that the code that reads
// them and the documentation of the keys stay easy to match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/log_object.h"
#include "config/shared_pattern.h"

namespace re2 {
class RE2;
}

namespace pelto {

// An element of a filter's "rules".
struct Rule {
  std::string Key;    // "key"
  std::string Regex;  // "regex"
  // "regex" compiled when a routine starts; empty until then and when it
  // does not compile. Never read from the file. The braces let code write a
  // rule as {key, regex}.
  SharedPattern CompiledRegex{};

  friend bool operator==(const Rule&, const Rule&) = default;
};

// An element of a filter's "values". Named apart from pelto::Field, the
// record field.
struct FieldConf {
  std::string Key;                           // "key"
  ::pelto::Value Value{std::string_view()};  // "value": any JSON value

  friend bool operator==(const FieldConf&, const FieldConf&) = default;
};

// An element of an input's "filters".
struct Filter {
  std::string Type;               // "type"
  std::string Key;                // "key"
  std::vector<std::string> Keys;  // "keys"
  ::pelto::Value Value;           // "value": any JSON value; absent: null
  std::vector<FieldConf> Values;  // "values"
  std::string Regex;              // "regex"
  std::string ToReplace;          // "to_replace"
  bool ReserveData = true;        // "reserve_data" (no schema entry)
  bool MantainKeyField = false;   // "mantain_key_field"
  std::string Condition = "or";   // "condition"
  std::vector<Rule> Rules;        // "rules"
  bool Include = true;            // "include"
  std::string NewTag;             // "new_tag"
  bool Exit = false;              // "exit"
  std::string Tag;                // "tag"
  // "regex" compiled when a routine starts; empty until then and when it
  // does not compile. Never read from the file.
  SharedPattern CompiledRegex{};

  friend bool operator==(const Filter&, const Filter&) = default;
};

struct settingConf {
  std::string MachineId;                    // "machine_id"
  std::string DebugLevel = "info";          // "debug_level"
  std::int64_t RefreshIntervalMinute = 30;  // "refresh_time_in_minute"
  std::int64_t NotReceivedLogsTime = 4;     // "not_received_logs_time"
  std::int64_t EventViewerDelta = 12;       // "event_viewer_delta"
  std::string MetricsAddress;               // "metrics_address"; empty: no listener

  friend bool operator==(const settingConf&, const settingConf&) = default;
};

struct inputConf {
  std::string Type;                      // "type": "winevt", "tail" or "csv"
  std::string Tag;                       // "tag"
  std::int64_t MaxDeltaHLastEdit = 0;    // "max_delta"
  bool WatchForNewFile = false;          // "new_file"
  std::string Channel;                   // "channel"
  std::string Render = "full";           // "render": "full", "no_message" or "xml"
  bool ResolveSids = false;              // "resolve_sids"
  std::string Directory;                 // "dir"
  std::string RegexFilename;             // "filename"
  std::string RegexExclude;              // "exclude"; empty: no file left out
  std::string MultilineStart;            // "multiline_start"; empty: one record per line
  std::int64_t MultilineFlushMs = 1000;  // "multiline_flush_ms"
  std::string Encoding = "auto";         // "encoding"
  std::int64_t MaxLineBytes = 0;         // "max_line_bytes"; 0: lines of any length
  std::int64_t RotateWaitSeconds = 5;    // "rotate_wait"
  bool Recursive = false;                // "recursive"
  bool ReadFromHead = false;             // "read_from_head"
  std::string Separator = ",";           // "separator"
  std::vector<std::string> Keys;         // "keys"
  std::int64_t LineToSkip = 0;           // "line_to_skip"
  std::string TimeKey = "time";          // "time_key"
  std::string TimeFormat = "DEFAULT";    // "time_format"
  std::vector<Filter> Filters;           // "filters"
  std::string ParsingMode = "indent";    // "parsing_mode"
  bool Override = false;                 // "override"
  // "query": the event-log query of "winevt" entries
  std::string Query = "*";
  // "channel_check_seconds": how often a missing channel is looked for
  std::int64_t ChannelCheckSeconds = 60;
  // "channels": channel names and patterns with "*" and "?", in place of
  // "channel"; empty for an entry of one channel
  std::vector<std::string> Channels;
  // "filename", "exclude" and "multiline_start" compiled by the supervisor
  // after loading; empty until then (and the optional ones when not given).
  std::shared_ptr<const re2::RE2> CompiledFilename;
  std::shared_ptr<const re2::RE2> CompiledExclude;
  std::shared_ptr<const re2::RE2> CompiledMultilineStart;

  friend bool operator==(const inputConf&, const inputConf&) = default;
};

// The "tls" object of a "fluentd" output entry.
struct tlsConf {
  std::string CaFile;              // "ca_file"; empty: the system's trusted certificates
  bool Verify = true;              // "verify"
  std::string ServerName;          // "server_name"; empty: the host
  std::string CertFile;            // "cert_file"
  std::string KeyFile;             // "key_file"
  std::string MinVersion = "1.2";  // "min_version": "1.2" or "1.3"

  friend bool operator==(const tlsConf&, const tlsConf&) = default;
};

// One collector of a "fluentd" output entry's "servers".
struct serverConf {
  std::string Host;           // "host"
  std::int64_t Port = 24224;  // "port"
  bool Standby = false;       // "standby": takes records only while no other is healthy

  friend bool operator==(const serverConf&, const serverConf&) = default;
};

struct outputConf {
  std::string RegexTag;                 // "tag"
  std::string Type = "fluentd";         // "type": "fluentd" or "file"
  std::string Host = "127.0.0.1";       // "host"
  std::int64_t Port = 24224;            // "port"
  std::vector<serverConf> Servers;      // "servers"; when given, instead of Host and Port
  std::int64_t MaxInFlight = 1;         // "max_in_flight"
  std::int64_t BatchSize = 1;           // "batch_size"
  std::int64_t FlushIntervalMs = 200;   // "flush_interval_ms"
  std::string Format = "json";          // "format": "json" or "msgpack"
  std::string Compress = "none";        // "compress": "none" or "gzip" (msgpack only)
  std::string SharedKey;                // "shared_key"; empty: no handshake
  std::string SelfHostname;             // "self_hostname"; empty: the host's name
  std::string Username;                 // "username", with "password"
  std::string Password;                 // "password"
  std::string Filename = "output.txt";  // "filename"
  std::optional<tlsConf> Tls;           // "tls"; absent: in clear
  // "tag" compiled by the supervisor after loading; empty until then.
  std::shared_ptr<const re2::RE2> CompiledTag;

  friend bool operator==(const outputConf&, const outputConf&) = default;
};

struct Configuration {
  settingConf Settings;            // "settings"
  std::vector<inputConf> Input;    // "input"
  std::vector<outputConf> Output;  // "output"
  // Never read from a key: what loading let pass but the operator should
  // hear of, one text per fault (unknownKeyWarnings).
  std::vector<std::string> Warnings;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// Largest configuration file loaded; larger ones are refused unread.
inline constexpr std::size_t kMaxConfigurationBytes = 64u << 20;
// Deepest nesting of objects and lists accepted, checked while parsing so
// that no later step recurses deeper.
inline constexpr int kMaxConfigurationDepth = 512;

// Loads the file at `path`: reads it whole, validates it (validateConfigFile,
// which also writes the backup copy to `backupPath`) and decodes it. Errors:
// the open or read error, the validation error, or a decode error
// "cannot decode \"<where>\": <why>". `backupPath` is always the main
// configuration path followed by ".backup", also when `path` is the backup.
Result<Configuration> parseConf(const std::string& path, const std::string& backupPath);

// Validates `content` against the embedded schema and, when it passes, writes
// it byte for byte to `backupPath` (mode 0600). Content that is not JSON gives
// the parser's own error text; schema violations give
// "config file syntax error,<where>: <what> - <where>: <what> - ".
Error validateConfigFile(std::string_view content, const std::string& backupPath);

// What parseConf does with content it has read, without the backup copy: for
// tools and tests that check a text without touching any file.
Result<Configuration> checkConfiguration(std::string_view content);

}  // namespace pelto
