/*
 * Checks that accountNameOfSid turns well-known SID strings into their qualified account names,
 * and that a well-formed SID with no account comes back as an error of kind kUnknownAccount rather
 * than as an empty or made-up name.
 */
#include "platform/account_names.h"

#include <gtest/gtest.h>

namespace pelto::platform {
namespace {

// Well-known SIDs every Windows host (and Wine) and the Linux table know.
TEST(AccountNamesTest, WellKnownSidsHaveTheirAccounts) {
  // Each case pairs a SID string with the exact name expected, backslash included.
  struct Case {
    const char* sid;
    const char* name;
  };
  const Case cases[] = {
      {"S-1-5-18", "NT AUTHORITY\\SYSTEM"},
      {"S-1-5-19", "NT AUTHORITY\\LOCAL SERVICE"},
      {"S-1-5-20", "NT AUTHORITY\\NETWORK SERVICE"},
      {"S-1-5-32-544", "BUILTIN\\Administrators"},
      {"S-1-5-32-545", "BUILTIN\\Users"},
      {"S-1-1-0", "Everyone"},
  };
  for (const Case& c : cases) {
    Result<std::string> name = accountNameOfSid(c.sid);
    // ASSERT rather than EXPECT, so value() below is read only from a successful Result.
    ASSERT_TRUE(name.ok()) << c.sid << ": " << name.error().message();
    EXPECT_EQ(name.value(), c.name) << c.sid;
  }
}

TEST(AccountNamesTest, SidWithoutAccountIsUnknown) {
  // A SID of valid form that these tests expect no account for.
  Result<std::string> name = accountNameOfSid("S-1-5-21-1-2-3-4242");
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().code(), ErrorCode::kUnknownAccount) << name.error().message();
}

}  // namespace
}  // namespace pelto::platform
