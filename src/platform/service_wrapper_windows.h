// The Windows service wrapper over the service control manager, with the
// registered executable as a parameter so that a test can install the real
// agent executable rather than itself. Windows only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/service_wrapper.h"

namespace pelto::platform {

// One argument as the C runtime and CommandLineToArgvW read it back
// unchanged: always double-quoted, backslashes doubled only where they
// precede a quote (including the closing one), inner quotes escaped.
std::string windowsQuoteArgument(std::string_view word);

// The service's command line: the quoted executable followed by the quoted
// arguments of the definition.
std::string windowsServiceCommandLine(std::string_view executable,
                                      const ServiceDefinition& definition);

// `executable` is the program the service control manager starts; "" means
// the running executable.
std::unique_ptr<ServiceWrapper> newScmServiceWrapper(ServiceObject& object,
                                                     ServiceDefinition definition,
                                                     std::string executable);

}  // namespace pelto::platform
