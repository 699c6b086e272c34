// Access lists through advapi32. The few calls and layouts needed are
// declared here, with plain types in place of the system's typedefs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "platform/private_directory.h"
#include "platform/system_error.h"

namespace {

struct SecurityAttributes {
  unsigned long length;
  void* securityDescriptor;
  int inheritHandle;
};

// The head of an access list and of each of its entries.
struct AclHead {
  std::uint8_t revision;
  std::uint8_t padding1;
  std::uint16_t size;
  std::uint16_t entryCount;
  std::uint16_t padding2;
};
struct AceHead {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint16_t size;
};
// An entry that allows or denies: the head, the rights, then the SID.
struct AccessAce {
  AceHead head;
  std::uint32_t mask;
  std::uint32_t sidStart;
};

}  // namespace

extern "C" {
__declspec(dllimport) int __stdcall CreateDirectoryW(const wchar_t* path,
                                                     SecurityAttributes* attributes);
__declspec(dllimport) unsigned long __stdcall GetLastError();
__declspec(dllimport) void* __stdcall LocalFree(void* memory);
__declspec(dllimport) int __stdcall ConvertStringSecurityDescriptorToSecurityDescriptorW(
    const wchar_t* text, unsigned long revision, void** descriptor, unsigned long* size);
__declspec(dllimport) int __stdcall ConvertSecurityDescriptorToStringSecurityDescriptorW(
    void* descriptor, unsigned long revision, unsigned long information, wchar_t** text,
    unsigned long* length);
__declspec(dllimport) int __stdcall ConvertSidToStringSidW(void* sid, wchar_t** text);
__declspec(dllimport) int __stdcall GetSecurityDescriptorDacl(void* descriptor, int* present,
                                                              void** acl, int* defaulted);
__declspec(dllimport) int __stdcall GetAce(void* acl, unsigned long index, void** ace);
__declspec(dllimport) unsigned long __stdcall GetNamedSecurityInfoW(
    const wchar_t* name, int objectType, unsigned long information, void** owner, void** group,
    void** dacl, void** sacl, void** descriptor);
__declspec(dllimport) unsigned long __stdcall SetNamedSecurityInfoW(wchar_t* name, int objectType,
                                                                    unsigned long information,
                                                                    void* owner, void* group,
                                                                    void* dacl, void* sacl);
}

namespace pelto::platform {

namespace {

namespace fs = std::filesystem;

// SYSTEM and Administrators, full control, for the directory and all that
// is created in it; "P": nothing inherited from above.
constexpr const wchar_t* kPrivateAccess = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const char* kSystemSid = "S-1-5-18";
constexpr const char* kAdministratorsSid = "S-1-5-32-544";

constexpr unsigned long kSddlRevision = 1;
constexpr int kFileObject = 1;  // SE_FILE_OBJECT
constexpr unsigned long kDaclInformation = 0x4;
constexpr unsigned long kProtectedDaclInformation = 0x80000000;
constexpr std::uint8_t kAccessAllowedAce = 0;
constexpr unsigned long kErrorAlreadyExists = 183;
// Rights that create, change or delete something: write data or add a
// file, append or add a folder, extended attributes, delete a child,
// attributes, delete, change the access list or the owner, and the generic
// forms that include them.
constexpr std::uint32_t kWritingRights = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 |
                                         0x80000 | 0x10000000 | 0x40000000 | 0x02000000;

std::wstring wide(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

std::string narrow(const wchar_t* text) {
  std::u8string utf8 = fs::path(text).u8string();
  return std::string(utf8.begin(), utf8.end());
}

Error systemError(std::string_view operation, const std::string& path, unsigned long code) {
  const std::error_code error(static_cast<int>(code), std::system_category());
  return Error(std::string(operation) + " " + path + ": " + error.message(),
               errorCodeOfSystem(static_cast<int>(code)), static_cast<int>(code));
}

// A security descriptor the system allocated, freed with LocalFree.
struct LocalDescriptor {
  void* descriptor = nullptr;
  ~LocalDescriptor() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
};

Error privateDescriptor(LocalDescriptor& out) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateAccess, kSddlRevision,
                                                            &out.descriptor, nullptr)) {
    return systemError("build the access list for", "a private directory", GetLastError());
  }
  return Error();
}

std::string sidText(void* sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string result = narrow(text);
  LocalFree(text);
  return result;
}

std::string descriptorText(void* descriptor) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, kSddlRevision,
                                                            kDaclInformation, &text, nullptr)) {
    return "";
  }
  std::string result = narrow(text);
  LocalFree(text);
  return result;
}

// Whether anyone but SYSTEM and Administrators is allowed to write in the
// directory whose descriptor this is. Deny entries are not weighed: an
// allow for another account is reason enough to replace the list.
bool othersMayWrite(void* descriptor) {
  int present = 0;
  int defaulted = 0;
  void* acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) return true;
  if (!present || acl == nullptr) return true;  // no access list: everyone may do anything
  const auto* head = static_cast<const AclHead*>(acl);
  for (unsigned long i = 0; i < head->entryCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(acl, i, &entry)) return true;
    const auto* ace = static_cast<const AccessAce*>(entry);
    if (ace->head.type != kAccessAllowedAce || (ace->mask & kWritingRights) == 0) continue;
    const std::string sid = sidText(const_cast<std::uint32_t*>(&ace->sidStart));
    if (sid != kSystemSid && sid != kAdministratorsSid) return true;
  }
  return false;
}

}  // namespace

Error makePrivateDirectory(const std::string& path) {
  LocalDescriptor descriptor;
  if (Error error = privateDescriptor(descriptor)) return error;
  SecurityAttributes attributes{sizeof(SecurityAttributes), descriptor.descriptor, 0};
  const std::wstring name = wide(path);
  if (!CreateDirectoryW(name.c_str(), &attributes)) {
    const unsigned long code = GetLastError();
    Error error = systemError("mkdir", path, code);
    if (code == kErrorAlreadyExists) return Error(error.message(), ErrorCode::kAlreadyExists);
    return error;
  }
  return Error();
}

Error makePrivateDirectories(const std::string& path) {
  std::error_code code;
  if (fs::is_directory(fs::path(wide(path)), code)) return Error();
  const std::string parent = parentDirectory(path);
  if (parent != path) {
    if (Error error = makeDirectories(parent)) return error;
  }
  Error error = makePrivateDirectory(path);
  // Someone else may have made it in between.
  if (error.code() == ErrorCode::kAlreadyExists && fs::is_directory(fs::path(wide(path)), code)) {
    return Error();
  }
  return error;
}

Result<DirectoryProtection> protectDirectory(const std::string& path) {
  std::wstring name = wide(path);
  LocalDescriptor current;
  void* dacl = nullptr;
  if (unsigned long code =
          GetNamedSecurityInfoW(name.c_str(), kFileObject, kDaclInformation, nullptr, nullptr,
                                &dacl, nullptr, &current.descriptor)) {
    return systemError("read the access list of", path, code);
  }
  if (!othersMayWrite(current.descriptor)) return DirectoryProtection{};
  LocalDescriptor wanted;
  if (Error error = privateDescriptor(wanted)) return error;
  int present = 0;
  int defaulted = 0;
  void* privateAcl = nullptr;
  if (!GetSecurityDescriptorDacl(wanted.descriptor, &present, &privateAcl, &defaulted)) {
    return systemError("build the access list for", path, GetLastError());
  }
  // Also hands the inheritable entries down to what the directory holds.
  if (unsigned long code = SetNamedSecurityInfoW(name.data(), kFileObject,
                                                 kDaclInformation | kProtectedDaclInformation,
                                                 nullptr, nullptr, privateAcl, nullptr)) {
    return systemError("change the access list of", path, code);
  }
  return DirectoryProtection{true, descriptorText(current.descriptor)};
}

Result<std::string> directoryAccess(const std::string& path) {
  const std::wstring name = wide(path);
  LocalDescriptor descriptor;
  void* dacl = nullptr;
  if (unsigned long code =
          GetNamedSecurityInfoW(name.c_str(), kFileObject, kDaclInformation, nullptr, nullptr,
                                &dacl, nullptr, &descriptor.descriptor)) {
    return systemError("read the access list of", path, code);
  }
  std::string text = descriptorText(descriptor.descriptor);
  if (text.empty()) return systemError("describe the access list of", path, GetLastError());
  return text;
}

}  // namespace pelto::platform
