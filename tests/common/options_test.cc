/*
 * Checks OptionSet command-line parsing against a fixed set of options: text "dir" and "conf" and
 * boolean "status". parse() sets the values it finds, then returns the arguments left over from
 * the first word that is not an option, or an error. The tests pin the accepted forms (one or two
 * dashes, "=value" or a separate value, "--" as an end marker) and the boolean spellings. They
 * also pin the error codes and messages for bad input, the handling of help, and the layout of
 * usage().
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelto {
namespace {

using Args = std::vector<std::string>;

// The "dir" default ends in a backslash. The usage test depends on this to show that defaults are
// printed inside quotes without escaping.
OptionSet shellLikeOptions() {
  OptionSet options("pelto");
  options.addText("dir", "C:\\base\\", "base directory");
  options.addText("conf", "conf.json", "configuration path");
  options.addBoolean("status", false, "report the status");
  return options;
}

// Each case gives the arguments and the values expected after parsing. rest is what parse() must
// return unparsed.
struct ParseCase {
  const char* name;
  Args args;
  std::string dir;
  std::string conf;
  bool status;
  Args rest;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SetsValuesAndReturnsTheRest) {
  const ParseCase& c = GetParam();
  OptionSet options = shellLikeOptions();
  // A fresh OptionSet per case keeps values set by one case from reaching the next.
  Result<Args> rest = options.parse(c.args);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(*rest, c.rest);
  EXPECT_EQ(options.text("dir"), c.dir);
  EXPECT_EQ(options.text("conf"), c.conf);
  EXPECT_EQ(options.boolean("status"), c.status);
}

// The test names come from the name field, so each form shows up as its own test.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseTest,
    testing::Values(
        ParseCase{"Nothing", {}, "C:\\base\\", "conf.json", false, {}},
        ParseCase{"SeparateValue", {"-dir", "/x"}, "/x", "conf.json", false, {}},
        ParseCase{"EqualsValue", {"-dir=/x"}, "/x", "conf.json", false, {}},
        ParseCase{"TwoDashes", {"--dir", "/x", "--conf=c"}, "/x", "c", false, {}},
        ParseCase{"ValueMayContainEquals", {"-conf=a=b"}, "C:\\base\\", "a=b", false, {}},
        ParseCase{"EmptyValue", {"-dir="}, "", "conf.json", false, {}},
        ParseCase{
            "ValueMayLookLikeAnOption", {"-dir", "-status"}, "-status", "conf.json", false, {}},
        ParseCase{"LastOneWins", {"-dir", "a", "-dir", "b"}, "b", "conf.json", false, {}},
        ParseCase{"BooleanAlone", {"-status"}, "C:\\base\\", "conf.json", true, {}},
        ParseCase{"BooleanDoesNotTakeTheNextWord",
                  {"-status", "false"},
                  "C:\\base\\",
                  "conf.json",
                  true,
                  {"false"}},
        ParseCase{
            "BooleanFalse", {"-status", "-status=false"}, "C:\\base\\", "conf.json", false, {}},
        ParseCase{"StopsAtFirstWord",
                  {"-status", "install", "-dir", "D:\\agent"},
                  "C:\\base\\",
                  "conf.json",
                  true,
                  {"install", "-dir", "D:\\agent"}},
        ParseCase{"LoneDashIsAWord",
                  {"-", "-status"},
                  "C:\\base\\",
                  "conf.json",
                  false,
                  {"-", "-status"}},
        ParseCase{"EmptyArgumentIsAWord",
                  {"", "-status"},
                  "C:\\base\\",
                  "conf.json",
                  false,
                  {"", "-status"}},
        ParseCase{"DoubleDashEndsOptionsAndIsConsumed",
                  {"-dir", "a", "--", "-status", "x"},
                  "a",
                  "conf.json",
                  false,
                  {"-status", "x"}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct BooleanCase {
  const char* text;
  bool value;
};

TEST(OptionSetTest, AcceptsEveryBooleanSpelling) {
  // The upper- and lower-case spellings are accepted, and so is the capitalised form. Mixed forms
  // such as "tRUE" are not listed here, so they are not promised.
  const BooleanCase cases[] = {{"1", true},      {"t", true},      {"T", true},
                               {"true", true},   {"TRUE", true},   {"True", true},
                               {"0", false},     {"f", false},     {"F", false},
                               {"false", false}, {"FALSE", false}, {"False", false}};
  for (const BooleanCase& c : cases) {
    OptionSet options = shellLikeOptions();
    // Start from the opposite value so that a parse that does nothing fails.
    ASSERT_TRUE(options.parse({std::string("-status=") + (c.value ? "false" : "true")}).ok());
    // The second parse() runs on the same OptionSet, so it must overwrite the value the first one
    // set.
    Result<Args> rest = options.parse({std::string("-status=") + c.text});
    ASSERT_TRUE(rest.ok()) << c.text;
    EXPECT_EQ(options.boolean("status"), c.value) << c.text;
  }
}

// An empty message means the case checks only the error code.
struct FailureCase {
  Args args;
  ErrorCode kind;
  std::string message;
};

TEST(OptionSetTest, RejectsBadCommandLines) {
  const FailureCase cases[] = {
      {{"-verbose"}, ErrorCode::kOptionInvalid, "option provided but not defined: -verbose"},
      {{"--verbose=1"}, ErrorCode::kOptionInvalid, "option provided but not defined: -verbose"},
      {{"-dir"}, ErrorCode::kOptionInvalid, "option needs an argument: -dir"},
      {{"-status", "-conf"}, ErrorCode::kOptionInvalid, "option needs an argument: -conf"},
      {{"-status=yes"}, ErrorCode::kOptionInvalid, "invalid boolean value \"yes\" for -status"},
      {{"-status="}, ErrorCode::kOptionInvalid, "invalid boolean value \"\" for -status"},
      {{"---dir", "x"}, ErrorCode::kOptionInvalid, "bad option syntax: ---dir"},
      {{"-=x"}, ErrorCode::kOptionInvalid, "bad option syntax: -=x"},
      {{"-h"}, ErrorCode::kOptionHelpRequested, ""},
      {{"--help"}, ErrorCode::kOptionHelpRequested, ""},
      {{"-dir", "x", "-help", "install"}, ErrorCode::kOptionHelpRequested, ""},
  };
  for (const FailureCase& c : cases) {
    OptionSet options = shellLikeOptions();
    Result<Args> rest = options.parse(c.args);
    ASSERT_FALSE(rest.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(rest.error().code(), c.kind) << testing::PrintToString(c.args);
    if (!c.message.empty()) {
      EXPECT_EQ(rest.error().message(), c.message);
    }
  }
}

// Once "help" is defined as a boolean, "-help" just sets it, and the following word is returned as
// usual.
TEST(OptionSetTest, DefinedHelpOptionIsAnOrdinaryOption) {
  OptionSet options("tool");
  options.addBoolean("help", false, "explain");
  Result<Args> rest = options.parse({"-help", "word"});
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(options.boolean("help"));
  EXPECT_EQ(*rest, Args{"word"});
}

TEST(OptionSetTest, UsageListsEveryOptionWithTypeDefaultAndHelp) {
  OptionSet options = shellLikeOptions();
  // Parsing changes dir, yet usage() must still show the default.
  ASSERT_TRUE(options.parse({"-dir", "/changed"}).ok());
  std::string usage = options.usage();
  // rfind with start position 0 succeeds only at index 0, so this checks that usage() starts with
  // the header.
  EXPECT_EQ(usage.rfind("Usage of pelto:\n", 0), 0u) << usage;
  // The defaults, not the parsed values, and in name order.
  size_t conf = usage.find("  -conf <text>  default \"conf.json\"\n      configuration path\n");
  // The default is printed between quotes exactly as given, trailing backslash included.
  size_t dir = usage.find("  -dir <text>  default \"C:\\base\\\"\n      base directory\n");
  size_t status = usage.find("  -status (boolean)  default false\n      report the status\n");
  ASSERT_NE(conf, std::string::npos) << usage;
  ASSERT_NE(dir, std::string::npos) << usage;
  ASSERT_NE(status, std::string::npos) << usage;
  // The options are listed by name, conf before dir before status, whatever order they were added
  // in.
  EXPECT_LT(conf, dir);
  EXPECT_LT(dir, status);
}

}  // namespace
}  // namespace pelto
