// Schema violations in the operator's words. The validator describes what
// its own machinery failed ("Value type not permitted by 'type'
// constraint."); the operator needs what is wrong with the file: the key
// that is missing or unknown, the type expected and given, the values
// allowed, what a text must look like.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace pelto {

// Rewrites one violation: `context` is where it is in `root`, as the
// validator names it ("<root>", "[output]", "[0]", "[host]"), `description`
// the validator's text. A description it has no words for comes back as it
// is; "" for one that another violation of the same fault says better. Values
// are shown as JSON, cut short when long.
std::string violationInOperatorWords(const nlohmann::json& root,
                                     const std::vector<std::string>& context,
                                     const std::string& description);

}  // namespace pelto
