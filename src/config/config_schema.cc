/*
 * Holds the agent's configuration schema as one JSON Schema (draft-07) text, compiled in as a raw
 * string literal, and hands it out in two ways: as a view for code that reads it in memory, and as
 * a file written through the platform layer. The top-level object requires "settings", "input" and
 * "output"; each list entry is checked against a shared definition whose "oneOf" branches tie keys
 * to the entry's "type". Neither function keeps state or depends on the other, so they may be
 * called in any order and any number of times; both give out the same unchanging text.
 */
#include "config/config_schema.h"

#include "platform/files.h"

namespace pelto {

namespace {

// The "default" annotations constrain nothing: they tell a reader what the
// decoder fills in for an absent key. Keys that nothing declares are allowed
// everywhere (loading warns about them), and every list may be empty. Each
// "oneOf" branch is selected by the entry's "type", names the keys that type
// requires, and lists under "properties" the keys only some types read; a key
// no branch lists, or one the entry requires, is read by every type.
constexpr std::string_view kSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "urn:varnoset:pelto:configuration",
  "title": "Varnoset Pelto configuration",
  "type": "object",
  "required": ["settings", "input", "output"],
  "properties": {
    "settings": {
      "title": "Agent-wide settings",
      "type": "object",
      "required": ["machine_id"],
      "properties": {
        "machine_id": {"title": "Host identifier added to every record", "description": "Set as the \"machine_id\" field of every record of \"tail\" and \"winevt\" entries when not empty", "examples": ["web-01"], "type": "string", "default": ""},
        "debug_level": {"title": "Agent log level", "type": "string", "enum": ["debug", "info"], "default": "info"},
        "refresh_time_in_minute": {"title": "Minutes between configuration file checks", "description": "When the file's size or modification time has changed at a check, every routine ends, and after a pause of 10 seconds the file is loaded again and every routine starts anew from its stored position", "type": "integer", "minimum": 1, "default": 30},
        "not_received_logs_time": {"title": "Hours without records before an input reports it", "description": "A file or channel that has given no record for this long is reported in the agent log and its routine started again", "type": "integer", "minimum": 1, "default": 4},
        "event_viewer_delta": {"title": "Maximum age in hours of an event-log bookmark to resume from", "type": "integer", "minimum": 1, "default": 12},
        "metrics_address": {
          "title": "host:port of the metrics and health listener (IPv6 in brackets); absent: none", "examples": ["127.0.0.1:9100"],
          "description": "host:port with a dotted IPv4 address, an IPv6 address in brackets or a DNS name, and a port from 1 to 65535",
          "type": "string",
          "pattern": "^(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)|\\[(?=[^:\\]]*:[^:\\]]*:)[0-9A-Fa-f]{0,4}(:[0-9A-Fa-f]{0,4}){1,6}(:[0-9A-Fa-f]{0,4}|:((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))\\]|(?=[^:]{1,253}:)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)*(?=[0-9-]*[A-Za-z])[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?):([1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])$"
        }
      }
    },
    "input": {
      "title": "Input entries",
      "type": "array",
      "items": {"$ref": "#/definitions/input"}
    },
    "output": {
      "title": "Output entries",
      "type": "array",
      "items": {"$ref": "#/definitions/output"}
    }
  },
  "definitions": {
    "input": {
      "title": "Input entry",
      "type": "object",
      "required": ["type", "tag"],
      "properties": {
        "type": {"title": "Input kind", "type": "string", "enum": ["winevt", "tail", "csv"]},
        "tag": {"title": "Tag of every record of this input", "examples": ["app"], "type": "string"},
        "max_delta": {"title": "Hours since the last change after which a file is not read", "description": "Compared with the file's last modification time whenever a routine for the file starts or restarts; 0: every file is read; below 0: no file is", "examples": [24], "type": "integer", "default": 0},
        "new_file": {"title": "Watch the directory for new files", "type": "boolean", "default": false},
        "channel": {"title": "Event-log channel", "description": "Required unless \"channels\" replaces it", "examples": ["Security"], "type": "string", "default": ""},
        "query": {"title": "Event-log query selecting the channel's events", "description": "An XPath filter of the event log's structured-query dialect, or a whole <QueryList>; \"*\": every event. One the event log cannot read is an error, reported with the position it gives", "examples": ["*[System[(EventID=4624 or EventID=4625) and Level<=3]]"], "type": "string", "minLength": 1, "default": "*"},
        "channel_check_seconds": {"title": "Seconds between two looks for a channel that does not exist (yet), for new channels that \"channels\" selects, and at each subscription", "description": "A missing channel is reported once; the entry reads it from its oldest record once it appears. A subscription that delivered nothing for a whole look while its channel held newer events it selects is made again after the last event it delivered, with a warning", "examples": [300], "type": "integer", "minimum": 1, "maximum": 86400, "default": 60},
        "channels": {"title": "Event-log channels, in place of \"channel\"", "description": "Names and patterns where \"*\" stands for any characters and \"?\" for one, matched without regard to case against the host's channels at start and every \"channel_check_seconds\"; each channel is read by a routine of its own with its own bookmark file, named after its whole name. Disabled channels, and Analytic and Debug ones, are skipped. A name without wildcards that does not exist yet is a missing channel", "examples": [["Microsoft-Windows-*/Operational", "Security"]], "type": "array", "minItems": 1, "items": {"type": "string", "minLength": 1}, "default": []},
        "render": {"title": "What each event's record holds", "description": "\"full\": the event's fields, its XML and the texts of its message (taken from the event's RenderingInfo when it carries one, as forwarded events do); \"no_message\": no message is formatted, the fields of the event's data come as \"EventData\" and \"UserData\" instead; \"xml\": the fields and the XML alone", "examples": ["no_message"], "type": "string", "enum": ["full", "no_message", "xml"], "default": "full"},
        "resolve_sids": {"title": "Add the account name beside each SID", "description": "\"UserID\" with the SID the event was logged under and \"UserIDName\" with its account (DOMAIN\\user), and beside each field of \"EventData\" or \"UserData\" that holds a SID, one of its name and \"Name\" (\"SubjectUserSidName\") with its account; a SID without a known account gets no name", "type": "boolean", "default": false},
        "dir": {"title": "Directory searched for files", "examples": ["C:\\logs"], "type": "string", "default": ""},
        "filename": {"title": "Regular expression selecting file names", "description": "RE2 syntax, matched against the file name alone", "examples": ["^app.*\\.log$"], "type": "string", "default": ""},
        "exclude": {"title": "Regular expression of file names not to follow, among those selected", "description": "RE2 syntax", "examples": ["\\.gz$"], "type": "string", "default": ""},
        "encoding": {"title": "What the file's bytes are: auto chooses by the byte-order mark, UTF-8 without one", "type": "string", "enum": ["auto", "utf-8", "utf-16le", "utf-16be", "latin1"], "default": "auto"},
        "max_line_bytes": {"title": "Bytes of a line kept at most; the rest up to its line feed is skipped (0: no limit)", "description": "Read by tail and csv", "examples": [65536], "type": "integer", "minimum": 0, "maximum": 1073741824, "default": 0},
        "rotate_wait": {"title": "Seconds a rotated file stays open after it was last seen to grow, for what its writer adds late; then it is closed", "description": "Read by tail and csv", "examples": [5], "type": "integer", "minimum": 0, "maximum": 3600, "default": 5},
        "multiline_start": {"title": "Regular expression of the lines that start a record; other lines join the record before", "description": "RE2 syntax; empty: every line is a record", "examples": ["^\\d{4}-\\d\\d-\\d\\d "], "type": "string", "default": ""},
        "multiline_flush_ms": {"title": "Milliseconds without a new line after which a multi-line record is complete", "type": "integer", "minimum": 1, "maximum": 3600000, "default": 1000},
        "recursive": {"title": "Also search subdirectories", "type": "boolean", "default": false},
        "read_from_head": {"title": "Read a new file from its beginning", "type": "boolean", "default": false},
        "separator": {"title": "CSV column separator", "examples": [";"], "type": "string", "default": ","},
        "keys": {"title": "CSV column names", "description": "Empty: the names come from the file's header line (the first line after \"line_to_skip\", read when the file is read from its beginning), kept for the file's later runs", "examples": [["time", "level", "message"]], "type": "array", "items": {"type": "string"}, "default": []},
        "line_to_skip": {"title": "Leading CSV lines to skip", "type": "integer", "default": 0},
        "time_key": {"title": "Record key holding the event time", "type": "string", "default": "time"},
        "time_format": {"title": "Layout of the event time", "description": "\"DEFAULT\": the time a record is read; otherwise the moment Mon Jan 2 15:04:05 MST 2006 written as the time field writes times. A time that does not match leaves the read time and sets \"time_parsing_status\": \"failed\"", "examples": ["2006-01-02 15:04:05"], "type": "string", "default": "DEFAULT"},
        "filters": {"title": "Filter chain", "examples": [[{"type": "del_field", "key": "password"}]], "type": "array", "items": {"$ref": "#/definitions/filter"}, "default": []},
        "parsing_mode": {"title": "Record layout", "description": "\"indent\": nested objects stay nested, and a filter key a.b walks into them; \"inline.\": nested names are joined with \".\" into flat keys; any other text: flat keys named by the innermost name alone", "examples": ["inline."], "type": "string", "default": "indent"},
        "override": {"title": "Filters overwrite existing fields", "type": "boolean", "default": false}
      },
      "oneOf": [
        {"title": "csv", "properties": {"type": {"const": "csv"}, "dir": {}, "filename": {}, "exclude": {}, "encoding": {}, "recursive": {}, "read_from_head": {}, "separator": {}, "keys": {}, "line_to_skip": {}, "tag": {"title": "Plain file name (names the position file)", "pattern": "^(?!\\.{1,2}$)[^/\\\\\\x00-\\x1f\\x7f]+$"}}, "required": ["dir", "filename"]},
        {"title": "tail", "properties": {"type": {"const": "tail"}, "dir": {}, "filename": {}, "exclude": {}, "encoding": {}, "recursive": {}, "read_from_head": {}, "max_delta": {}, "new_file": {}, "multiline_start": {}, "multiline_flush_ms": {}}, "required": ["dir", "filename"]},
        {"title": "winevt", "properties": {"type": {"const": "winevt"}, "query": {}, "channel_check_seconds": {}, "render": {}, "resolve_sids": {}, "channel": {"title": "Begins with a plain file name (names the bookmark file)", "pattern": "^(?!\\.{1,2}(/|$))[^/\\\\\\x00-\\x1f\\x7f]+(/|$)"}, "channels": {}},
         "if": {"required": ["channels"]},
         "then": {"title": "channels replaces channel", "not": {"required": ["channel"]}},
         "else": {"required": ["channel"]}}
      ]
    },
    "filter": {
      "title": "Filter",
      "type": "object",
      "required": ["type"],
      "properties": {
        "type": {
          "title": "Filter kind",
          "type": "string",
          "enum": ["add_field", "add_fields", "add_field_by_log", "del_field", "replace_all", "del_fields",
                   "keep_fields", "unpack_field", "ncg_parser", "cg_parser", "grep", "rewrite_tag"]
        },
        "key": {"title": "Record key the filter works on", "description": "A key path: how a.b names a field depends on the input's \"parsing_mode\"", "examples": ["message"], "type": "string", "default": ""},
        "keys": {"title": "Record keys the filter works on", "examples": [["host", "user"]], "type": "array", "items": {"type": "string"}, "default": []},
        "value": {"title": "Value to add (any JSON value)", "examples": ["prod"]},
        "values": {
          "title": "Fields to add", "examples": [[{"key": "env", "value": "prod"}]],
          "type": "array",
          "items": {
            "type": "object",
            "required": ["key", "value"],
            "properties": {
              "key": {"type": "string"},
              "value": {"title": "Any JSON value"}
            }
          },
          "default": []
        },
        "regex": {"title": "Regular expression", "description": "RE2 syntax. cg_parser: the named groups of the first match become fields; ncg_parser: every match of a pattern with two groups is a field named by group 1 holding group 2", "examples": ["^(?P<level>\\w+) (?P<text>.*)$"], "type": "string", "default": ""},
        "to_replace": {"title": "Replacement text", "examples": ["***"], "type": "string", "default": ""},
        "mantain_key_field": {"title": "Keep the parsed field", "description": "Read by cg_parser and ncg_parser", "type": "boolean", "default": false},
        "condition": {"title": "How rules combine: and, or", "description": "Read by grep and rewrite_tag: \"and\": every rule must match; \"or\": one is enough", "examples": ["and"], "type": "string", "default": "or"},
        "rules": {
          "title": "Rules", "examples": [[{"key": "message", "regex": "ERROR"}]],
          "type": "array",
          "items": {
            "type": "object",
            "required": ["key", "regex"],
            "properties": {
              "key": {"type": "string"},
              "regex": {"type": "string"}
            }
          },
          "default": []
        },
        "include": {"title": "Keep matching records (false: drop them)", "description": "Read by grep", "type": "boolean", "default": true},
        "new_tag": {"title": "Tag given to matching records", "examples": ["errors"], "type": "string", "default": ""},
        "exit": {"title": "Stop the chain after a tag change", "description": "Read by rewrite_tag: the record leaves the chain with its new tag", "type": "boolean", "default": false},
        "tag": {"title": "Apply only to records with this tag", "description": "Read by every filter; the tag is the input's, or the one an earlier rewrite_tag gave", "examples": ["app"], "type": "string", "default": ""}
      },
      "oneOf": [
        {"title": "add_field", "description": "Sets the field \"key\" to \"value\"; without the input's \"override\" an existing value stays and the new one takes the first free name (host_1, host_2, ...)", "properties": {"type": {"const": "add_field"}}, "required": ["key", "value"]},
        {"title": "add_fields", "description": "Adds each key and value of \"values\", in order, as add_field does (\"keys\" is required but not read)", "properties": {"type": {"const": "add_fields"}}, "required": ["keys", "values"]},
        {"title": "add_field_by_log", "description": "Sets the field \"key\" to the text \"value\" with each {} replaced, left to right, by the value of the next present field of \"keys\"", "properties": {"type": {"const": "add_field_by_log"}}, "required": ["key", "value", "keys"]},
        {"title": "del_field", "description": "Removes the field \"key\"; in the indent layout a parent object it leaves empty goes too", "properties": {"type": {"const": "del_field"}}, "required": ["key"]},
        {"title": "del_fields", "description": "Removes each field of \"keys\", as del_field does", "properties": {"type": {"const": "del_fields"}}, "required": ["keys"]},
        {"title": "keep_fields", "description": "Keeps only the fields of \"keys\" (one that resolves but holds nothing is kept as null)", "properties": {"type": {"const": "keep_fields"}}, "required": ["keys"]},
        {"title": "unpack_field", "description": "Indent layout: the object under \"key\" is removed and its fields set at the top level; \"inline.\" layout: the names holding \"key\" followed by \".\" lose that part; other layouts: no change", "properties": {"type": {"const": "unpack_field"}}, "required": ["key"]},
        {"title": "ncg_parser, cg_parser", "description": "Parse the text of the field \"key\" with \"regex\": cg_parser sets the named groups of the first match as fields, ncg_parser sets, for every match of a pattern with two groups, the field named by group 1 to group 2. Without \"mantain_key_field\" the field \"key\" is removed; no match sets \"parser_status\": \"failed\"", "properties": {"type": {"enum": ["ncg_parser", "cg_parser"]}}, "required": ["regex", "key"]},
        {"title": "replace_all", "description": "Replaces every match of \"regex\" in the text of the field \"key\" with \"to_replace\"", "properties": {"type": {"const": "replace_all"}}, "required": ["regex", "key", "to_replace"]},
        {"title": "grep", "description": "Keeps (\"include\": true) or drops (false) the records its \"rules\" match, each rule matching the field \"key\" against \"regex\" and \"condition\" combining them; a rule that cannot be evaluated sets \"grep_status\": \"failed\" and the record goes on", "properties": {"type": {"const": "grep"}}, "required": ["rules", "condition", "include"]},
        {"title": "rewrite_tag", "description": "Gives the records its \"rules\" match (combined by \"condition\", as for grep) the tag \"new_tag\", which the filters after it and the outputs see; with \"exit\" the record leaves the chain at once", "properties": {"type": {"const": "rewrite_tag"}}, "required": ["rules", "new_tag"]}
      ]
    },
    "output": {
      "title": "Output entry",
      "type": "object",
      "required": ["tag", "type"],
      "properties": {
        "tag": {"title": "Regular expression matched against record tags", "examples": [".*"], "type": "string"},
        "type": {"title": "Output kind", "type": "string", "enum": ["fluentd", "file"], "default": "fluentd"},
        "host": {
          "title": "Collector address: dotted IPv4, IPv6 without brackets, or a DNS name",
          "description": "a dotted IPv4 address, an IPv6 address or a DNS name",
          "type": "string",
          "pattern": "^(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)|(?=[^:]*:[^:]*:)[0-9A-Fa-f]{0,4}(:[0-9A-Fa-f]{0,4}){1,6}(:[0-9A-Fa-f]{0,4}|:((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))|(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)*(?=[0-9-]*[A-Za-z])[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)$",
          "default": "127.0.0.1"
        },
        "port": {"title": "Collector port", "description": "\"host\" and \"port\" are both required unless \"servers\" replaces them", "type": "integer", "minimum": 0, "maximum": 65535, "default": 24224},
        "servers": {
          "title": "Collectors that share the records, with failover; instead of host and port", "examples": [[{"host": "10.0.0.5", "port": 24224}, {"host": "10.0.0.6", "port": 24224, "standby": true}]],
          "type": "array",
          "minItems": 1,
          "maxItems": 64,
          "items": {
            "type": "object",
            "additionalProperties": false,
            "required": ["host", "port"],
            "properties": {
              "host": {"title": "Collector address, as the entry's host", "description": "a dotted IPv4 address, an IPv6 address or a DNS name", "type": "string", "pattern": "^(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)|(?=[^:]*:[^:]*:)[0-9A-Fa-f]{0,4}(:[0-9A-Fa-f]{0,4}){1,6}(:[0-9A-Fa-f]{0,4}|:((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))|(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)*(?=[0-9-]*[A-Za-z])[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)$"},
              "port": {"title": "Collector port", "type": "integer", "minimum": 0, "maximum": 65535},
              "standby": {"title": "Takes records only while no other collector is healthy", "type": "boolean", "default": false}
            }
          }
        },
        "max_in_flight": {"title": "Messages sent before their acknowledgements arrive", "type": "integer", "minimum": 1, "maximum": 100000, "default": 1},
        "batch_size": {"title": "Records of one tag per message", "type": "integer", "minimum": 1, "maximum": 100000, "default": 1},
        "flush_interval_ms": {"title": "Longest wait of a record for its batch to fill, in milliseconds", "type": "integer", "minimum": 1, "maximum": 60000, "default": 200},
        "format": {"title": "Encoding of the messages", "type": "string", "enum": ["json", "msgpack"], "default": "json"},
        "compress": {"title": "Compression of the records of a msgpack message", "type": "string", "enum": ["none", "gzip"], "default": "none"},
        "shared_key": {"title": "Shared key of the collector's handshake", "examples": ["change-me"], "type": "string", "minLength": 1},
        "self_hostname": {"title": "Host name the handshake introduces the agent with; default: the host's name", "description": "1 to 255 characters, none of them a control character", "type": "string", "pattern": "^[^\\x00-\\x1f\\x7f]{1,255}$"},
        "username": {"title": "User name of the collector's handshake", "examples": ["pelto"], "type": "string", "minLength": 1},
        "password": {"title": "Password of the collector's handshake", "examples": ["change-me"], "type": "string"},
        "filename": {"title": "Debug file name", "examples": ["app-debug.txt"], "type": "string", "default": "output.txt"},
        "tls": {
          "title": "TLS to the collector; absent: in clear", "examples": [{"ca_file": "C:\\pelto\\ca.pem"}],
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "ca_file": {"title": "PEM file of the certificates to trust; absent: the system's", "examples": ["C:\\pelto\\ca.pem"], "type": "string", "minLength": 1},
            "verify": {"title": "Check the collector's certificate and name", "type": "boolean", "default": true},
            "server_name": {"title": "Name the collector's certificate must carry; absent: host", "examples": ["collector.example.com"], "type": "string", "minLength": 1},
            "cert_file": {"title": "PEM client certificate", "examples": ["C:\\pelto\\agent.pem"], "type": "string", "minLength": 1},
            "key_file": {"title": "PEM private key of the client certificate", "examples": ["C:\\pelto\\agent.key"], "type": "string", "minLength": 1},
            "min_version": {"title": "Oldest TLS version accepted", "type": "string", "enum": ["1.2", "1.3"], "default": "1.2"}
          },
          "dependencies": {"cert_file": ["key_file"], "key_file": ["cert_file"]}
        }
      },
      "dependencies": {
        "username": ["password", "shared_key"],
        "password": ["username"],
        "self_hostname": ["shared_key"]
      },
      "if": {"properties": {"compress": {"const": "gzip"}}, "required": ["compress"]},
      "then": {"properties": {"format": {"title": "gzip needs msgpack", "const": "msgpack"}}, "required": ["format"]},
      "oneOf": [
        {"title": "fluentd", "properties": {"type": {"const": "fluentd"}, "host": {}, "port": {}, "servers": {}, "max_in_flight": {}, "batch_size": {}, "flush_interval_ms": {}, "format": {}, "compress": {}, "shared_key": {}, "self_hostname": {}, "username": {}, "password": {}, "tls": {}},
         "if": {"required": ["servers"]},
         "then": {"title": "servers replaces host and port", "not": {"anyOf": [{"required": ["host"]}, {"required": ["port"]}]}},
         "else": {"required": ["host", "port"]}},
        {"title": "file", "properties": {"type": {"const": "file"}, "filename": {"title": "Path whose last element is a plain file name", "pattern": "^(?:[\\s\\S]*[/\\\\])?(?!\\.{1,2}$)[^/\\\\\\x00-\\x1f\\x7f]+$"}}, "required": ["filename"]}
      ]
    }
  }
}
)json";

}  // namespace

// Returns a view of kSchema, whose storage is a string literal with static storage duration, so
// the view stays valid for the whole run of the program and may be kept by the caller without
// copying. Each call returns the same characters: the text starts at the opening brace right after
// R"json( with no leading newline, and ends with the closing brace followed by one line feed,
// because the raw literal's terminator )json sits on the next line.
std::string_view configSchema() { return kSchema; }

// Writes the exact bytes configSchema() returns, including the final line feed, to path, and hands
// back whatever Error platform::writeFileWithMode reports, so the caller decides how a failure is
// logged or whether it stops the run. Nothing here checks or creates the directory part of path,
// and the schema text is not changed or validated before writing.
Error writeConfigSchema(const std::string& path) {
  // The mode 0644 is an octal literal (decimal 420): owner 6 = read 4 + write 2, group 4 = read,
  // others 4 = read, so the written schema is readable by every local user and writable only by
  // its owner, where the platform applies permission bits.
  return platform::writeFileWithMode(path, kSchema, 0644);
}

}  // namespace pelto
