/*
 * Answers SID lookups without an account database, from a fixed list of well-known SIDs matched as
 * exact text. Any other SID fails with kUnknownAccount, including a listed one written in another
 * letter case.
 */
#include "platform/account_names.h"

namespace pelto::platform {

Result<std::string> accountNameOfSid(std::string_view sid) {
  struct WellKnown {
    std::string_view sid;
    std::string_view name;
  };
  // The names an English Windows host gives them.
  static constexpr WellKnown kAccounts[] = {
      {"S-1-0-0", "NULL SID"},
      {"S-1-1-0", "Everyone"},
      {"S-1-2-0", "LOCAL"},
      {"S-1-3-0", "CREATOR OWNER"},
      {"S-1-3-1", "CREATOR GROUP"},
      {"S-1-5-1", "NT AUTHORITY\\DIALUP"},
      {"S-1-5-2", "NT AUTHORITY\\NETWORK"},
      {"S-1-5-3", "NT AUTHORITY\\BATCH"},
      {"S-1-5-4", "NT AUTHORITY\\INTERACTIVE"},
      {"S-1-5-6", "NT AUTHORITY\\SERVICE"},
      {"S-1-5-7", "NT AUTHORITY\\ANONYMOUS LOGON"},
      {"S-1-5-9", "NT AUTHORITY\\ENTERPRISE DOMAIN CONTROLLERS"},
      {"S-1-5-10", "NT AUTHORITY\\SELF"},
      {"S-1-5-11", "NT AUTHORITY\\Authenticated Users"},
      {"S-1-5-12", "NT AUTHORITY\\RESTRICTED"},
      {"S-1-5-13", "NT AUTHORITY\\TERMINAL SERVER USER"},
      {"S-1-5-14", "NT AUTHORITY\\REMOTE INTERACTIVE LOGON"},
      {"S-1-5-15", "NT AUTHORITY\\This Organization"},
      {"S-1-5-17", "NT AUTHORITY\\IUSR"},
      {"S-1-5-18", "NT AUTHORITY\\SYSTEM"},
      {"S-1-5-19", "NT AUTHORITY\\LOCAL SERVICE"},
      {"S-1-5-20", "NT AUTHORITY\\NETWORK SERVICE"},
      {"S-1-5-32-544", "BUILTIN\\Administrators"},
      {"S-1-5-32-545", "BUILTIN\\Users"},
      {"S-1-5-32-546", "BUILTIN\\Guests"},
      {"S-1-5-32-547", "BUILTIN\\Power Users"},
      {"S-1-5-32-551", "BUILTIN\\Backup Operators"},
      {"S-1-5-32-555", "BUILTIN\\Remote Desktop Users"},
      {"S-1-5-32-573", "BUILTIN\\Event Log Readers"},
  };
  // A linear scan of the 29 entries in which the first with equal text wins; "S-1-5-32-544" yields
  // "BUILTIN\\Administrators", and a domainless entry such as "S-1-1-0" gives the bare name.
  for (const WellKnown& account : kAccounts) {
    if (account.sid == sid) return std::string(account.name);
  }
  // The error carries the SID as given, with the same kUnknownAccount that the Windows lookup
  // gives for an unmapped SID, so callers can treat both platforms alike.
  return Error("no account is known for " + std::string(sid), ErrorCode::kUnknownAccount);
}

}  // namespace pelto::platform
