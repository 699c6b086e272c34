/*
 * Tests RFC 1123 local-time formatting and the Windows zone-key table behind its zone suffix:
 * known keys give an abbreviation that depends on daylight time, any other key the numeric offset.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace pelto::platform {
namespace {

using namespace std::chrono;

TEST(WindowsZoneAbbreviationTest, KnownKeysAndNumericFallback) {
  struct Case {
    std::string_view key;
    bool daylight;
    int offset;
    std::string_view want;
  } cases[] = {
      {"W. Europe Standard Time", false, 60, "CET"},
      {"W. Europe Standard Time", true, 120, "CEST"},
      {"GMT Standard Time", false, 0, "GMT"},
      {"GMT Standard Time", true, 60, "BST"},
      {"UTC", false, 0, "UTC"},
      {"Eastern Standard Time", true, -240, "EDT"},
      {"US Mountain Standard Time", false, -420, "MST"},
      {"Newfoundland Standard Time", true, -150, "NDT"},
      {"India Standard Time", false, 330, "IST"},
      // Not in the table: the offset, with the sign, hours and minutes.
      {"Nepal Standard Time", false, 345, "+0545"},
      {"Venezuela Standard Time", false, -240, "-0400"},
      {"Marquesas Standard Time", false, -570, "-0930"},
      {"", false, 0, "+0000"},
      // Keys are matched exactly: a display name is not a key.
      {"w. europe standard time", false, 60, "+0100"},
  };
  // The fallback writes the offset's minutes as sign, two-digit hours and two-digit minutes: 345
  // gives +0545 and -570 gives -0930.
  for (const Case& c : cases) {
    EXPECT_EQ(windowsZoneAbbreviation(c.key, c.daylight, c.offset), c.want)
        << c.key << " daylight=" << c.daylight;
  }
}

#ifdef _WIN32
// The C runtime follows TZ when it is set, and the system's zone otherwise.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(value);
  }
  // Puts back the earlier TZ, or an empty one when none was set; _putenv with an empty value
  // removes the variable, so the system's zone applies again.
  ~ScopedTz() { set(old_ ? old_->c_str() : ""); }

 private:
  static void set(const char* value) {
    std::string assignment = std::string("TZ=") + value;
    _putenv(assignment.c_str());
    // _tzset makes the C runtime read TZ again; without it the formatting would keep the zone it
    // had before.
    _tzset();
  }
  std::optional<std::string> old_;
};

TEST(LocalTimeWindowsTest, SystemZoneIsAnAbbreviationOrAnOffsetNeverADisplayName) {
  ScopedTz none("");
  // One winter and one summer instant, so a zone with daylight time is seen in both its standard
  // and its daylight form.
  for (sys_seconds t : {sys_days{year{2024} / 1 / 29} + 16h, sys_days{year{2024} / 7 / 5} + 6h}) {
    // GoogleTest's own regular expressions on Windows have no alternation.
    static const std::regex kShape(
        "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "([A-Z]{2,5}|[+-][0-9]{4})");
    std::string text = formatRfc1123Local(t);
    EXPECT_TRUE(std::regex_match(text, kShape)) << text;
  }
}

TEST(LocalTimeWindowsTest, TzVariableGivesTheOffsetOfTheTimeItSets) {
  ScopedTz cet("CET-1CEST");
  EXPECT_EQ(formatRfc1123Local(sys_days{year{2024} / 1 / 29} + 16h + 9min + 12s),
            "Mon, 29 Jan 2024 17:09:12 +0100");
  // POSIX signs run west-positive: CET-1 is one hour east, +0100, so 16:09:12 UTC shows 17:09:12,
  // and NST3:30 gives 12:39:12 -0330. Destroyed in reverse order, newfoundland restores CET-1CEST,
  // then cet restores the TZ from before the test.
  ScopedTz newfoundland("NST3:30");
  EXPECT_EQ(formatRfc1123Local(sys_days{year{2024} / 1 / 29} + 16h + 9min + 12s),
            "Mon, 29 Jan 2024 12:39:12 -0330");
}
#endif

}  // namespace
}  // namespace pelto::platform
