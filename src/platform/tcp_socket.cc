/*
 * Builds the "host:port" text errors use, bracketing hosts that contain a colon.
 */
#include "platform/tcp_socket.h"

namespace pelto::platform {

std::string formatEndpoint(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace pelto::platform
