/*
 * Holds the pieces both platform wrappers share: the list of accepted actions and the single
 * wording of a failed action.
 */
#include "platform/service_wrapper.h"

namespace pelto::platform {

const std::vector<std::string>& controlActions() {
  // A function-local static, built on the first call, so the returned reference stays valid for
  // the rest of the process.
  static const std::vector<std::string> actions = {"start", "stop", "restart", "install",
                                                   "uninstall"};
  return actions;
}

Error actionFailure(std::string_view action, std::string_view service, std::string_view cause) {
  // For example, ("stop", "Svc", "timed out") gives "Failed to stop Svc: timed out".
  return Error("Failed to " + std::string(action) + " " + std::string(service) + ": " +
               std::string(cause));
}

}  // namespace pelto::platform
