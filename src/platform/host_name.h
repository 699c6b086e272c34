// The name of the host the agent runs on, as it introduces itself to a
// collector.
#pragma once

#include <string>

#include "base/error.h"

namespace pelto::platform {

// The host's name (gethostname on Linux; the DNS host name, in UTF-8, on
// Windows). Never empty when it succeeds.
Result<std::string> hostName();

}  // namespace pelto::platform
