#include "platform/private_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace pelto::platform {
namespace {

#ifdef _WIN32

// Whether an access list in the descriptor language ("D:P(A;OICI;FA;;;SY)...")
// gives SYSTEM full control and nothing to Everyone, Users or Authenticated
// Users. Wine keeps no descriptor of its own: it maps the list to the file's
// mode and reads back the owner, SYSTEM and Everyone from that, so the
// protected flag and the Administrators entry cannot be read back there.
void expectPrivate(const std::string& access) {
  EXPECT_NE(access.find("(A;OICI;FA;;;SY)"), std::string::npos) << access;
  for (const char* others : {";WD)", ";BU)", ";AU)"}) {
    EXPECT_EQ(access.find(others), std::string::npos) << access;
  }
}

TEST(PrivateDirectoryTest, MadeForSystemAndAdministratorsOnly) {
  testsupport::TempDir temp("pelto-private");
  const std::string base = (temp / "ProgramData" / "Varnoset-Pelto").string();
  ASSERT_FALSE(makePrivateDirectories(base)) << "parents are made as well";
  Result<std::string> access = directoryAccess(base);
  ASSERT_TRUE(access.ok()) << access.error().message();
  expectPrivate(*access);

  const std::string working = joinPath(base, "position");
  ASSERT_FALSE(makePrivateDirectory(working));
  EXPECT_EQ(makePrivateDirectory(working).code(), ErrorCode::kAlreadyExists);
  Result<std::string> workingAccess = directoryAccess(working);
  ASSERT_TRUE(workingAccess.ok()) << workingAccess.error().message();
  expectPrivate(*workingAccess);
}

TEST(PrivateDirectoryTest, AnOpenDirectoryIsChangedAndWhatItHadIsReported) {
  testsupport::TempDir temp("pelto-private");
  const std::string base = (temp / "Varnoset-Pelto").string();
  ASSERT_FALSE(makeDirectory(base));
  Result<std::string> before = directoryAccess(base);
  ASSERT_TRUE(before.ok()) << before.error().message();

  Result<DirectoryProtection> protection = protectDirectory(base);
  ASSERT_TRUE(protection.ok()) << protection.error().message();
  EXPECT_TRUE(protection->changed);
  EXPECT_EQ(protection->before, *before);
  // What the list becomes is not read back: Wine reports the list from
  // before for a directory whose list was set after it was made.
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
