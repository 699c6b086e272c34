// The failure report an input routine sends to the supervisor before it ends.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace pelto {

struct ErrorMessage {
  std::string Id;  // routine id of the reporter
  Error Err;
};

using ErrorMessagePtr = std::shared_ptr<const ErrorMessage>;

}  // namespace pelto
