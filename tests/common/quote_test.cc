#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace pelto {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(QuoteTest, EscapesAsThePercentQVerb) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      // Printable non-ASCII stays as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Valid but not printable: C1 control, no-break space, zero-width space,
      // byte order mark, line separator, private use, unassigned, tag character.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xa8", R"("\u200b\ufeff\u2028")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf0\x90\x83\xbf", R"("\U000100ff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Invalid UTF-8 goes byte by byte: stray continuation, truncated
      // sequence, overlong form, encoded surrogate, beyond U+10FFFF.
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
      // A valid U+FFFD is an ordinary printable character.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {R"(C:\logs\a.log)", R"("C:\\logs\\a.log")"},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote(c.in), c.out) << "input: " << c.in;
}

TEST(QuoteTest, PrintableTableEdges) {
  EXPECT_TRUE(isPrintable(U' '));
  EXPECT_TRUE(isPrintable(U'~'));
  EXPECT_FALSE(isPrintable(0x7F));
  EXPECT_FALSE(isPrintable(0xAD));  // soft hyphen: a format character
  EXPECT_TRUE(isPrintable(0xAE));
  EXPECT_FALSE(isPrintable(0x3000));  // ideographic space
  EXPECT_TRUE(isPrintable(0x4E00));
  EXPECT_TRUE(isPrintable(0x1F600));
  EXPECT_FALSE(isPrintable(0x10FFFF));
  EXPECT_FALSE(isPrintable(0x110000));
}

}  // namespace
}  // namespace pelto
