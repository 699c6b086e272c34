// The failures of the regular-expression operations. Callers branch on
// code(): the chain logs a missing key but not a missed match, and the texts
// are shown to users, so they may be reworded without breaking anyone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::filter {

// "key not found in map": the record has no usable value under the key.
inline Error KeyNotFound() { return Error("key not found in map", ErrorCode::kKeyNotFound); }

// "regex does not match anything": nothing matched, or nothing was replaced.
inline Error NoMatchFoundError() {
  return Error("regex does not match anything", ErrorCode::kNoMatchFound);
}

// "compilation error: <why>", where <why> is the engine's own description.
inline Error CompileError(std::string_view why) {
  return Error("compilation error: " + std::string(why), ErrorCode::kCompileError);
}

}  // namespace pelto::filter
