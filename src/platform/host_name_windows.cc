/*
 * Reads the DNS host name through GetComputerNameExW in two calls, the first asking only for the
 * size, then converts it from UTF-16 to UTF-8.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/host_name.h"

namespace pelto::platform {

Result<std::string> hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) {
    return Error("host name: GetComputerNameExW failed", ErrorCode::kOther,
                 static_cast<int>(GetLastError()));
  }
  std::wstring wide(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, wide.data(), &size)) {
    return Error("host name: GetComputerNameExW failed", ErrorCode::kOther,
                 static_cast<int>(GetLastError()));
  }
  // On success the second call sets size to the characters written without the terminator, so this
  // resize drops the trailing null that the first size counted.
  wide.resize(size);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
  if (bytes <= 0) return Error("host name: the host has no name");
  std::string name(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), name.data(), bytes,
                      nullptr, nullptr);
  return name;
}

}  // namespace pelto::platform
