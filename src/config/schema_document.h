// The embedded schema as a JSON document, for the messages that name what it
// declares: the known keys, their types, allowed values and patterns.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace pelto {

// Parsed once; constant, and never freed, for the life of the program.
const nlohmann::json& schemaDocument();

// `node` with its reference ("#/definitions/x") followed; `node` itself when
// it has none. The answer lives in schemaDocument() when `node` does.
const nlohmann::json& resolvedSchema(const nlohmann::json& node);

// The key of the object `properties` closest to `key`, when it is close
// enough to be a slip of the keyboard; "" otherwise.
std::string closestKey(std::string_view key, const nlohmann::json& properties);

}  // namespace pelto
