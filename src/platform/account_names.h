// The account a security identifier (SID) stands for, as event records show
// it beside the SID.
//
// Windows: LookupAccountSidW on the local computer, which also asks the
// domain for domain accounts; each call may take as long as the domain
// takes to answer, so callers cache. Linux: a fixed table of the
// well-known SIDs every Windows host has (there is no account database to
// ask); every other SID is unknown.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::platform {

// "DOMAIN\\name" for `sid` in its text form ("S-1-5-18" gives
// "NT AUTHORITY\\SYSTEM"), or the name alone for an account without a
// domain ("S-1-1-0" gives "Everyone"). Fails with kUnknownAccount when the
// system knows no account for it, and (Windows) with kOther when the text
// is not a SID or the lookup itself failed.
Result<std::string> accountNameOfSid(std::string_view sid);

}  // namespace pelto::platform
