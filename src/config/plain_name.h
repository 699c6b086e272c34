// Names from the configuration that become file names in the agent's own
// directories (a CSV entry's "tag", a file output's "filename", an event
// channel's first element) must stay inside them.
#pragma once

#include <string_view>

namespace pelto {

// Why `name` is not a plain file name, or "" when it is one. Plain: not
// empty, not "." or "..", with no "/" or "\" (a separator on one of the
// platforms) and no control character.
std::string_view plainNameFault(std::string_view name);

}  // namespace pelto
