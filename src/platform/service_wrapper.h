// The service wrapper: how the agent registers, controls and runs itself as
// a system service. Windows talks to the service control manager; Linux to
// systemd, and runs in the foreground when started by something other than a
// terminal (a container, a supervisor, a test).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::platform {

// What the wrapper runs: Start when the service starts, Stop when it is told
// to stop. Both are called from the wrapper's thread.
class ServiceObject {
 public:
  virtual ~ServiceObject() = default;
  virtual Error start() = 0;
  virtual Error stop() = 0;
};

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::vector<std::string> arguments;
  bool startAutomatic = true;
  bool restartOnFailure = true;
  int onFailureDelaySeconds = 20;
  int onFailureResetPeriodSeconds = 10;
};

enum class ServiceStatus { kUnknown, kRunning, kStopped };

class ServiceWrapper {
 public:
  virtual ~ServiceWrapper() = default;
  virtual Result<ServiceStatus> status() = 0;
  // `action` is one of controlActions(); failures read
  // "Failed to <action> <display name>: <cause>".
  virtual Error control(std::string_view action) = 0;
  // Runs the service object until the service is told to stop; returns after
  // its stop() has returned.
  virtual Error run() = 0;
};

// "start", "stop", "restart", "install", "uninstall", in that order.
const std::vector<std::string>& controlActions();

// The error of a failed action, the same text on every platform:
// "Failed to <action> <service>: <cause>".
Error actionFailure(std::string_view action, std::string_view service, std::string_view cause);

Result<std::unique_ptr<ServiceWrapper>> newServiceWrapper(ServiceObject& object,
                                                          ServiceDefinition definition);

// True when the process was not started by the service manager and should
// refuse to run as the service (undetermined counts as interactive).
bool runsInteractively();

}  // namespace pelto::platform
