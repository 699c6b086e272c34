/*
 * Checks that the machine's host name can be read and is non-empty, with no byte below 0x20 and no
 * 0x7f.
 */
#include "platform/host_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pelto::platform {
namespace {

TEST(HostNameTest, IsPrintableAndNotEmpty) {
  Result<std::string> name = hostName();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(std::none_of(name->begin(), name->end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  })) << *name;
}

}  // namespace
}  // namespace pelto::platform
