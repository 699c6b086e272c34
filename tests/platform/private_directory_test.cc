#include "platform/private_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace pelto::platform {
namespace {

#ifdef _WIN32

// The entries of an access list in the descriptor language, without its
// head: "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)".
std::string entriesOf(const std::string& access) {
  const std::size_t open = access.find('(');
  return open == std::string::npos ? "" : access.substr(open);
}

// Read back through the system: the entries, and "P" for a list that
// inherits nothing from above.
TEST(PrivateDirectoryTest, OnlySystemAndAdministratorsAndNothingInheritedFromAbove) {
  testsupport::TempDir temp("pelto-private");
  const std::string base = (temp / "ProgramData" / "Varnoset-Pelto").string();
  ASSERT_FALSE(makePrivateDirectories(base)) << "parents are made as well";

  Result<std::string> access = directoryAccess(base);
  ASSERT_TRUE(access.ok()) << access.error().message();
  EXPECT_EQ(access->substr(0, 3), "D:P") << *access;
  EXPECT_EQ(entriesOf(*access), "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << *access;
  // A parent is an ordinary directory.
  Result<std::string> parent = directoryAccess(parentDirectory(base));
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  EXPECT_NE(parent->substr(0, 3), "D:P") << *parent;

  // A working folder is private of its own; anything else made inside
  // inherits the base's entries.
  const std::string working = joinPath(base, "position");
  ASSERT_FALSE(makePrivateDirectory(working));
  EXPECT_EQ(makePrivateDirectory(working).code(), ErrorCode::kAlreadyExists);
  Result<std::string> workingAccess = directoryAccess(working);
  ASSERT_TRUE(workingAccess.ok()) << workingAccess.error().message();
  EXPECT_EQ(workingAccess->substr(0, 3), "D:P") << *workingAccess;
  const std::string other = joinPath(base, "other");
  ASSERT_FALSE(makeDirectory(other));
  Result<std::string> otherAccess = directoryAccess(other);
  ASSERT_TRUE(otherAccess.ok()) << otherAccess.error().message();
  EXPECT_EQ(entriesOf(*otherAccess), "(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)") << *otherAccess;

  // Already private: left as it is.
  Result<DirectoryProtection> again = protectDirectory(base);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(again->changed);
}

TEST(PrivateDirectoryTest, AnOpenDirectoryIsMadePrivateWithWhatItInherits) {
  testsupport::TempDir temp("pelto-private");
  const std::string base = (temp / "Varnoset-Pelto").string();
  ASSERT_FALSE(makeDirectory(base));
  ASSERT_FALSE(makeDirectory(joinPath(base, "position")));
  Result<std::string> before = directoryAccess(base);
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_NE(entriesOf(*before), "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << *before;

  Result<DirectoryProtection> protection = protectDirectory(base);
  ASSERT_TRUE(protection.ok()) << protection.error().message();
  EXPECT_TRUE(protection->changed);
  EXPECT_EQ(protection->before, *before);
  Result<std::string> after = directoryAccess(base);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->substr(0, 3), "D:P") << *after;
  EXPECT_EQ(entriesOf(*after), "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << *after;
  // What was inside inherits the new list instead of the old one.
  Result<std::string> inside = directoryAccess(joinPath(base, "position"));
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  EXPECT_EQ(entriesOf(*inside), "(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)") << *inside;
}

#else

TEST(PrivateDirectoryTest, MadeForOwnerAndGroupOnly) {
  testsupport::TempDir temp("pelto-private");
  const std::string base = (temp / "var" / "pelto").string();
  ASSERT_FALSE(makePrivateDirectories(base));
  EXPECT_EQ(directoryAccess(base).value(), "0750");
  ASSERT_FALSE(makePrivateDirectories(base)) << "an existing directory is success";
  const std::string working = joinPath(base, "position");
  ASSERT_FALSE(makePrivateDirectory(working));
  EXPECT_EQ(directoryAccess(working).value(), "0750");
  EXPECT_EQ(makePrivateDirectory(working).code(), ErrorCode::kAlreadyExists);
}

#endif

}  // namespace
}  // namespace pelto::platform
