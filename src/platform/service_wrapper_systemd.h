// The Linux service wrapper over systemd, with the host's locations as
// parameters so that tests can point it at a scratch unit directory and a
// stand-in systemctl. Linux only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/service_wrapper.h"

namespace pelto::platform {

struct SystemdHost {
  std::string unitDirectory = "/etc/systemd/system";
  // Exists only while systemd is the init system (see sd_booted(3)).
  std::string runtimeDirectory = "/run/systemd/system";
  // Run without a shell; looked up on PATH when it has no '/'.
  std::string systemctl = "systemctl";
  // The program the unit starts; "" means the running executable.
  std::string executable;
};

// One command-line word as a unit file's ExecStart reads it back unchanged:
// double-quoted with C escapes, '%' and '$' doubled.
std::string systemdQuote(std::string_view word);

// The open-file limit the unit gives the agent (soft and hard).
inline constexpr int kServiceOpenFileLimit = 65536;

// The unit file that runs `executable` with the definition's arguments.
std::string systemdUnitText(const ServiceDefinition& definition, std::string_view executable);

std::unique_ptr<ServiceWrapper> newSystemdServiceWrapper(ServiceObject& object,
                                                         ServiceDefinition definition,
                                                         SystemdHost host);

}  // namespace pelto::platform
