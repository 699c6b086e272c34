// The failure report an input routine sends to the supervisor before it ends.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/error.h"

namespace pelto {

struct ErrorMessage {
  std::string Id;  // routine id of the reporter
  Error Err;
};

using ErrorMessagePtr = std::shared_ptr<const ErrorMessage>;

// Sends the failure report of routine `id`.
inline void report(Channel<ErrorMessagePtr>& errors, const std::string& id, Error error) {
  errors.send(std::make_shared<const ErrorMessage>(ErrorMessage{id, std::move(error)}));
}

}  // namespace pelto
