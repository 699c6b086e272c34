// Key paths: how a filter's "key" such as a.b.c names a field of a record.
//
// A key path is split at every "." into segments, empty ones included (a..b
// has the segments a, "" and b). What a path addresses depends on the input's
// parsing mode, because the mode decides how the record was laid out:
//   "indent"  nested objects stay nested: walk the segments from the top;
//   "inline." nested names were joined with ".": the whole path is one key;
//   "inline"  only leaf names were kept: the last segment is the key;
//   anything else is laid out like "inline" but addressed like "inline.".
// A key holding null counts as holding no value throughout.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/log_object.h"

namespace pelto::filter {

inline constexpr std::string_view kNestedMode = "indent";
inline constexpr std::string_view kDottedFlatMode = "inline.";
inline constexpr std::string_view kLeafFlatMode = "inline";

// Where a key path leads: the object that holds, or would hold, the field and
// the field's name in it. `name` points into the key path it was taken from;
// `parent` stays valid until an object on the way to it gains or loses a key.
struct FieldSlot {
  LogObject* parent = nullptr;
  std::string_view name;
};

// Resolves `keyPath` in `record` without creating anything. In the nested
// mode the walk fails on a missing or null segment, on an empty last segment,
// and on a segment holding a value that is not an object unless `override`,
// which replaces that value by an empty object. The field itself need not
// exist. Outside the nested mode the result is always the record itself.
std::optional<FieldSlot> getObjByPath(LogObject& record, std::string_view keyPath,
                                      std::string_view mode, bool override);

// Walks every segment but the last from `object`, whatever the mode, putting
// an empty object where a segment is missing or null. Fails, changing nothing
// more, at a segment holding a value that is not an object: that value is the
// user's data, and only `override` (through getObjByPath) may replace it.
std::optional<FieldSlot> createObjPath(LogObject& object, std::string_view keyPath);

// The path of the object holding the addressed field: all segments but the
// last. Only in the nested mode and for paths of two segments or more.
std::optional<std::string_view> getFatherPath(std::string_view keyPath, std::string_view mode);

// The first of name, name_1, name_2, ... under which `object` holds no value.
std::string duplicateField(std::string_view name, const LogObject& object);

// Whether `object` holds a value that is not null under `name`.
bool holdsValue(const LogObject& object, std::string_view name);

}  // namespace pelto::filter
