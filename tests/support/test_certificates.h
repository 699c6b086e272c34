// Certificates for the TLS tests, made fresh at test time: a CA, a server
// certificate it signs for "localhost" and 127.0.0.1, a client certificate it
// signs, and a second CA that signed none of them (the wrong one to trust).
// Linux only (OpenSSL).
#pragma once

#ifndef _WIN32

#include <string>

#include "base/error.h"

namespace pelto::testsupport {

// Paths of PEM files.
struct TestCertificates {
  std::string caFile;
  std::string serverCertFile;  // for "localhost", DNS, and 127.0.0.1, IP
  std::string serverKeyFile;
  std::string clientCertFile;
  std::string clientKeyFile;
  std::string otherCaFile;  // a CA that signed nothing here
};

// Writes the files into `directory` (which must exist).
Result<TestCertificates> makeTestCertificates(const std::string& directory);

}  // namespace pelto::testsupport

#endif
