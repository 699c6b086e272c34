// Comparison of secrets whose timing tells nothing of where they differ.
#pragma once

#include <string_view>

namespace pelto {

// Whether `a` and `b` hold the same bytes. The time taken depends on the
// lengths only, never on the contents, so a peer that times the answer
// learns nothing of a digest it tries to guess. The lengths are not secret.
bool equalInConstantTime(std::string_view a, std::string_view b);

}  // namespace pelto
