// The JSON writer for everything the agent emits: debug files, Fluentd
// messages, inserted texts, position and header files.
//
// Output rules: compact unless indented; object keys in ascending byte order
// at every level (LogObject already keeps them so); "<", ">" and "&" escaped as
// \u003c \u003e \u0026 unless escapeHtml is off; U+2028 and U+2029 always
// escaped; invalid UTF-8 replaced by U+FFFD, one per invalid byte; doubles in
// their shortest round-trip form, plain from 1e-6 up to (not including) 1e21
// and in exponent form outside; times as RFC 3339 text. A non-finite double
// anywhere makes the whole encoding fail.
//
// It runs once per record, so everything appends into the caller's string.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"

namespace pelto::json {

struct WriteOptions {
  // Off only for the bookmark file, which keeps its XML readable.
  bool escapeHtml = true;
  // Blanks per nesting level; 0 writes compact text. With indent > 0 every
  // member and list element sits on its own line, "key": value, and empty
  // containers print as {} and []; there is no final line feed.
  int indent = 0;
};

// Appends the JSON text of `v`. On failure `out` is left as it was.
Error appendValue(std::string& out, const Value& v, const WriteOptions& options = {});
Error appendObject(std::string& out, const LogObject& object, const WriteOptions& options = {});

Result<std::string> encode(const LogObject& object);
Result<std::string> encode(const Value& v);

// Appends `s` as a quoted JSON string.
void appendString(std::string& out, std::string_view s, bool escapeHtml = true);
// REQUIRES: std::isfinite(d)
void appendDouble(std::string& out, double d);
// Appends the quoted RFC 3339 text of `t`, e.g. "2024-05-01T10:20:30.5+02:00".
void appendTime(std::string& out, TimePoint t);

}  // namespace pelto::json
