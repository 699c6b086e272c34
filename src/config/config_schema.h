// The JSON Schema (draft-07) that every configuration text must satisfy
// before the agent uses it or keeps it as the backup copy.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto {

// The schema text, constant for the life of the program.
std::string_view configSchema();

// Writes the schema to `path`, for tools that check configurations, or the
// schema itself, on their own.
Error writeConfigSchema(const std::string& path);

}  // namespace pelto
