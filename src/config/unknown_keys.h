// Keys of a configuration that the embedded schema does not declare. They
// are allowed, so that stored configurations carrying extra keys keep
// loading, but a misspelt key silently disables what it meant to set: each
// one is reported, with the closest key the schema knows at that place.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace pelto {

// One text per key of `root` that nothing reads, in key order, naming
// its place as validate names entries (input 1 (tail "app")):
//   unknown key "multiline_strat" in input 1 (tail "app"), ignored; did you mean "multiline_start"?
//   unknown key "filters" in output 1 (fluentd ".*"), ignored; "filters" is a key of input entries
//   key "multiline_start" in input 2 (csv "x") is read by "tail" entries only, ignored
// The known keys, and which entry types read which, come from the schema.
// Objects the schema closes ("tls", a server) are not looked at: the schema
// refuses their unknown keys itself.
std::vector<std::string> unknownKeyWarnings(const nlohmann::json& root);

}  // namespace pelto
