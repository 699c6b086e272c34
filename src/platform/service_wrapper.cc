#include "platform/service_wrapper.h"

namespace pelto::platform {

const std::vector<std::string>& controlActions() {
  static const std::vector<std::string> actions = {"start", "stop", "restart", "install",
                                                   "uninstall"};
  return actions;
}

}  // namespace pelto::platform
