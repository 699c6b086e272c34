/*
 * Checks the two fixed texts the program prints. The picture must be 43 lines of exactly 100
 * characters, drawn only from a set of shading characters, with no newline at the end. The banner
 * must be a blank line, eight lines of text art, a version line and a commit line. splitLines cuts
 * each text on '\n' so that every line can be measured on its own.
 */
#include "main/picture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "main/shell.h"

namespace pelto {
namespace {

// Splits on every '\n' and keeps the piece after the last one as a line, so "a\nb" gives
// {"a","b"}, "a\n" gives {"a",""} and an empty text gives one empty line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

TEST(PictureTest, FortyThreeLinesOfOneHundredShadingCharacters) {
  std::string_view picture = biscottinoPicture();
  ASSERT_FALSE(picture.empty());
  // A newline at the end would make splitLines return a 44th, empty line, and the count below
  // would fail.
  EXPECT_NE(picture.back(), '\n');
  std::vector<std::string> lines = splitLines(picture);
  ASSERT_EQ(lines.size(), 43u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), 100u) << "line " << i;
    EXPECT_EQ(lines[i].find_first_not_of(".,:;+*?%S#@"), std::string::npos) << "line " << i;
  }
}

TEST(BannerTest, TextArtThenVersionThenRevision) {
  std::string banner = bannerText();
  ASSERT_FALSE(banner.empty());
  ASSERT_EQ(banner.back(), '\n');
  // The single final newline is cut before splitting, so 11 lines here means the banner holds
  // exactly 11 '\n' characters.
  std::vector<std::string> lines = splitLines(banner.substr(0, banner.size() - 1));
  ASSERT_EQ(lines.size(), 11u) << banner;
  EXPECT_EQ(lines[0], "");
  for (size_t i = 1; i <= 8; ++i) {
    EXPECT_NE(lines[i].find_first_not_of(' '), std::string::npos) << "art line " << i;
    EXPECT_EQ(lines[i].find_first_not_of("_|/\\()',.< "), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[9], " v. 1.2.0-b1");
  // rfind starting at position 0 can only match at the start of the line, so this is a prefix
  // test. The 9 characters of " commit: " are then cut off to leave the revision.
  ASSERT_EQ(lines[10].rfind(" commit: ", 0), 0u) << lines[10];
  std::string sha = lines[10].substr(9);
  // Any revision other than the literal "unknown" must be exactly 40 lowercase hexadecimal digits.
  if (sha != "unknown") {
    EXPECT_EQ(sha.size(), 40u) << sha;
    EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
  }
}

}  // namespace
}  // namespace pelto
