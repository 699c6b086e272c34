/*
 * Looks a text SID up through the Windows account API. It converts the UTF-8 text to UTF-16,
 * parses it into a binary SID and calls LookupAccountSidW with buffers that may grow once. It
 * joins domain and name as UTF-8 and maps system error codes to the shared ones.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/account_names.h"

// advapi32, declared here rather than through its own header.
extern "C" __declspec(dllimport) BOOL WINAPI ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid);

namespace pelto::platform {

namespace {

// The system code that lookupFailed turns into kUnknownAccount; every other code becomes kOther.
constexpr DWORD kErrorNoneMapped = 1332;

std::wstring wideOf(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

std::string utf8Of(const wchar_t* text, DWORD units) {
  if (units == 0) return std::string();
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), out.data(), bytes, nullptr,
                      nullptr);
  return out;
}

Error lookupFailed(std::string_view sid, DWORD code) {
  if (code == kErrorNoneMapped) {
    return Error("no account is known for " + std::string(sid), ErrorCode::kUnknownAccount,
                 static_cast<int>(code));
  }
  return Error("looking up the account of " + std::string(sid) + " failed", ErrorCode::kOther,
               static_cast<int>(code));
}

}  // namespace

Result<std::string> accountNameOfSid(std::string_view sid) {
  const std::wstring text = wideOf(sid);
  // wideOf converts by explicit length, so an embedded NUL survives; it would cut the text short
  // at c_str(), so such text is rejected instead of being parsed as its prefix.
  if (text.empty() || text.find(L'\0') != std::wstring::npos) {
    return Error("not a security identifier: " + std::string(sid));
  }
  PSID binary = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &binary)) {
    return Error("not a security identifier: " + std::string(sid), ErrorCode::kOther,
                 static_cast<int>(GetLastError()));
  }
  // Names are short; the second round is for the rare longer one.
  std::wstring name(64, L'\0');
  std::wstring domain(64, L'\0');
  SID_NAME_USE use;
  Error failure;
  std::string account;
  for (int round = 0; round < 2; ++round) {
    DWORD nameUnits = static_cast<DWORD>(name.size());
    DWORD domainUnits = static_cast<DWORD>(domain.size());
    // On success the unit counts serve as the lengths of the texts. On ERROR_INSUFFICIENT_BUFFER
    // they hold the sizes needed, which the second round allocates plus one.
    if (LookupAccountSidW(nullptr, binary, name.data(), &nameUnits, domain.data(), &domainUnits,
                          &use)) {
      account = utf8Of(domain.data(), domainUnits);
      // An empty domain, as for "Everyone", leaves the bare name without a backslash.
      if (!account.empty()) account += '\\';
      account += utf8Of(name.data(), nameUnits);
      failure = Error();
      break;
    }
    const DWORD code = GetLastError();
    failure = lookupFailed(sid, code);
    // Only a buffer that is too small earns a second round; any other failure, or a second answer
    // that it is too small, leaves `failure` set.
    if (code != ERROR_INSUFFICIENT_BUFFER) break;
    name.assign(nameUnits + 1, L'\0');
    domain.assign(domainUnits + 1, L'\0');
  }
  // The binary SID is freed on every path past its conversion, whether the lookup succeeded or
  // failed.
  LocalFree(binary);
  if (failure) return failure;
  return account;
}

}  // namespace pelto::platform
