/*
 * Tests parseTimeLayout, which reads a text against a layout spelled with reference elements such
 * as "2006", "Jan", "15" or "Z07:00" and gives a TimePoint: the UTC instant in nanoseconds plus
 * the zone offset the text named. civil builds expected instants from a wall-clock time and an
 * offset, and format writes a TimePoint back through a layout. Fixed tables check what is accepted
 * and what is refused. A seeded round trip checks that reading undoes writing over a century of
 * random times. A mutation loop feeds broken layouts and texts, which must either fail with a
 * message or give an offset under a day.
 */
#include "common/time_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/mutator.h"

namespace pelto {
namespace {

using namespace std::chrono;

// The instant of a civil time read in a zone `offset` seconds east of UTC.
TimePoint civil(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                std::int64_t ns = 0, std::int32_t offset = 0) {
  // Days since the epoch for the date: year/month/day builds a year_month_day, and sys_days
  // converts it.
  const sys_days date = year{y} / month{mo} / day{d};
  // Adds the local time of day and subtracts the offset, since a zone east of UTC reaches a given
  // wall clock earlier: civil(1970, 1, 1, 1, 0, 0, 0, 3600) gives 0 + 3600 - 3600 = 0 seconds.
  const std::int64_t secs =
      date.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s - offset;
  // The offset is kept next to the instant, so cases can check both the UTC nanoseconds and the
  // zone the text named.
  return TimePoint{secs * 1000000000 + ns, offset};
}

// The year of today's UTC date; layouts without a year element are expected to read into it.
int currentYearForTest() {
  return static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
}

// One accepted case: the layout, the text read with it and the TimePoint it must give.
struct Accepted {
  const char* layout;
  const char* text;
  TimePoint want;
};

TEST(TimeLayoutTest, ReadsEveryElement) {
  // The expected values show how elements are read. A named zone such as CEST, UTC or GMT leaves
  // the offset at 0. "12:30 AM" is hour 0. A ",345" is read where the layout has ".000". A
  // fraction longer than nine digits keeps only the first nine, so "1234567891" gives 123456789. A
  // layout with no date, such as "3:04 PM", takes January 1 of the current year.
  const std::vector<Accepted> cases = {
      // The forms users write most.
      {"2006-01-02 15:04:05", "2024-01-29 17:09:12", civil(2024, 1, 29, 17, 9, 12)},
      {"02/01/2006", "29/01/2024", civil(2024, 1, 29)},
      {"2006-01-02T15:04:05Z07:00", "2024-01-29T17:09:12+01:00",
       civil(2024, 1, 29, 17, 9, 12, 0, 3600)},
      {"2006-01-02T15:04:05Z07:00", "2024-01-29T17:09:12Z", civil(2024, 1, 29, 17, 9, 12)},
      {"2006-01-02T15:04:05.999999999Z07:00", "2024-01-29T17:09:12.5-07:00",
       civil(2024, 1, 29, 17, 9, 12, 500000000, -7 * 3600)},
      {"Jan _2 15:04:05 2006", "Jan  9 08:07:06 2024", civil(2024, 1, 9, 8, 7, 6)},
      {"Jan _2 15:04:05 2006", "Jan 19 08:07:06 2024", civil(2024, 1, 19, 8, 7, 6)},
      {"Mon Jan 2 15:04:05 -0700 2006", "Tue Feb 29 23:59:59 +0530 2000",
       civil(2000, 2, 29, 23, 59, 59, 0, 5 * 3600 + 1800)},
      {"Monday, 02-Jan-06 15:04:05 MST", "Monday, 29-Jan-24 17:09:12 CEST",
       civil(2024, 1, 29, 17, 9, 12)},
      {"20060102150405", "20240129170912", civil(2024, 1, 29, 17, 9, 12)},
      // Two-digit years pivot at 69.
      {"06", "69", civil(1969, 1, 1)},
      {"06", "68", civil(2068, 1, 1)},
      // One-or-two-digit elements take a second digit when there is one.
      {"1/2/2006 15:4:5", "12/31/1999 7:08:9", civil(1999, 12, 31, 7, 8, 9)},
      {"1/2/2006", "1/2/2024", civil(2024, 1, 2)},
      // Names in any case.
      {"January 2, 2006 03:04pm", "december 31, 1999 12:00am", civil(1999, 12, 31)},
      {"Monday Jan", "SUNDAY feb", civil(currentYearForTest(), 2, 1)},
      // The 12-hour clock.
      {"3:04 PM", "12:30 PM", civil(currentYearForTest(), 1, 1, 12, 30)},
      {"3:04 PM", "12:30 AM", civil(currentYearForTest(), 1, 1, 0, 30)},
      {"03:04PM", "01:30PM", civil(currentYearForTest(), 1, 1, 13, 30)},
      {"2006 03", "2024 12", civil(2024, 1, 1, 12)},
      // Fractions: exact "0"s, any number of "9"s (or none), either sign.
      {"2006-01-02 15:04:05.000", "2024-01-29 17:09:12.045",
       civil(2024, 1, 29, 17, 9, 12, 45000000)},
      {"2006-01-02 15:04:05,000", "2024-01-29 17:09:12,345",
       civil(2024, 1, 29, 17, 9, 12, 345000000)},
      {"2006-01-02 15:04:05.000", "2024-01-29 17:09:12,345",
       civil(2024, 1, 29, 17, 9, 12, 345000000)},
      {"2006-01-02 15:04:05.999", "2024-01-29 17:09:12", civil(2024, 1, 29, 17, 9, 12)},
      {"2006-01-02 15:04:05.9", "2024-01-29 17:09:12.1234567891",
       civil(2024, 1, 29, 17, 9, 12, 123456789)},
      // A fraction the layout does not spell out after the seconds.
      {"2006-01-02 15:04:05", "2024-01-29 17:09:12.123", civil(2024, 1, 29, 17, 9, 12, 123000000)},
      {"2006-01-02 15:04:05 MST", "2024-01-29 17:09:12,5 UTC",
       civil(2024, 1, 29, 17, 9, 12, 500000000)},
      // Zone forms.
      {"2006-01-02 -07", "2024-01-29 -03", civil(2024, 1, 29, 0, 0, 0, 0, -3 * 3600)},
      {"2006-01-02 Z07", "2024-01-29 Z", civil(2024, 1, 29)},
      {"2006-01-02 Z0700", "2024-01-29 +0000", civil(2024, 1, 29)},
      {"2006-01-02 Z0700", "2024-01-29 -0930", civil(2024, 1, 29, 0, 0, 0, 0, -9 * 3600 - 1800)},
      {"2006-01-02 -07:00:00", "2024-01-29 +01:02:03", civil(2024, 1, 29, 0, 0, 0, 0, 3723)},
      {"2006-01-02 MST", "2024-01-29 GMT", civil(2024, 1, 29)},
      // Text that only looks like an element stays literal.
      {"_2006", "_2024", civil(2024, 1, 1)},
      {"2006 x.0007", "2024 x.0007", civil(2024, 1, 1)},
      {"2006 Z", "2024 Z", civil(2024, 1, 1)},
      // Range ends.
      {"2006-01-02 15:04:05", "1678-01-01 00:00:00", civil(1678, 1, 1)},
      {"2006-01-02 15:04:05", "2262-04-11 00:00:00", civil(2262, 4, 11)},
  };
  // ASSERT stops at the first refusal; gtest evaluates got.error() in the streamed message only
  // when the assertion fails, so it is never called on a success.
  for (const Accepted& c : cases) {
    Result<TimePoint> got = parseTimeLayout(c.layout, c.text);
    ASSERT_TRUE(got.ok()) << c.layout << " | " << c.text << ": " << got.error().message();
    // The instant and the offset are compared separately: a text read at the right instant but
    // with the wrong zone still fails the second check.
    EXPECT_EQ(got->unix_nanos, c.want.unix_nanos) << c.layout << " | " << c.text;
    EXPECT_EQ(got->utc_offset_seconds, c.want.utc_offset_seconds) << c.layout << " | " << c.text;
  }
}

TEST(TimeLayoutTest, RefusesTextThatDoesNotFit) {
  // Each pair must be refused. The date cases include February 29 in 2023 and in 2100: 2100
  // divides by 100 but not by 400, so it has no leap day. The years 1677 and 2263 lie just outside
  // 1678 and 2262, which the previous test accepts as range ends.
  const std::vector<std::array<const char*, 2>> cases = {
      // Ranges, leap years included.
      {"2006-01-02", "2024-13-01"},
      {"2006-01-02", "2024-00-10"},
      {"2006-01-02", "2024-01-00"},
      {"2006-01-02", "2023-02-29"},
      {"2006-01-02", "2100-02-29"},
      {"2006-01-02", "2024-04-31"},
      {"15:04", "24:00"},
      {"15:04:05", "12:60:00"},
      {"15:04:05", "12:00:60"},
      {"3:04 PM", "13:00 PM"},
      {"03 PM", "00 AM"},
      {"15 PM", "14 PM"},
      {"03", "00"},
      {"2006", "1677"},
      {"2006", "2263"},
      {"2006-01-02 -07:00", "2024-01-29 +24:00"},
      {"2006-01-02 -07:00", "2024-01-29 +01:60"},
      // Fixed widths.
      {"2006-01-02", "2024-1-29"},
      {"2006", "24"},
      {"06", "2024"},
      {"05.000", "12.12"},
      {"05.000", "12.1234"},
      {"05.000", "12"},
      // Names, half-day marks and zones.
      {"Jan 2", "Foo 2"},
      {"January 2", "Jan 2"},
      {"Mon 2006", "Mox 2024"},
      {"3 PM", "3 pm"},
      {"2006 MST", "2024 X"},
      {"2006 MST", "2024 +0100"},
      {"2006 -0700", "2024 Z"},
      {"2006 Z07:00", "2024 +0100"},
      {"2006 -0700", "2024 0100"},
      // Literals, missing and trailing text.
      {"2006/01/02", "2024-01-29"},
      {"2006-01-02", "2024-01-29 17:09"},
      {"2006-01-02 15:04", "2024-01-29"},
      {"2006-01-02 15:04:05", "2024-01-29 17:09:12."},
      {"Jan _2", "Jan   9"},
      {"2006", ""},
      {"", "2024"},
  };
  for (const auto& [layout, text] : cases) {
    Result<TimePoint> got = parseTimeLayout(layout, text);
    // The streamed message dereferences got, but gtest evaluates it only when the expectation
    // fails, that is, when a value was returned.
    EXPECT_FALSE(got.ok()) << layout << " | " << text << " gave " << got->unix_nanos;
    if (!got.ok()) {
      // A refusal must quote the text it refused. For the empty text the search always succeeds,
      // because find of an empty string returns 0.
      EXPECT_NE(got.error().message().find(text), std::string::npos);
    }
  }
}

TEST(TimeLayoutTest, LayoutWithoutYearTakesTheCurrentOne) {
  // The year is read before and after the parse, and either one is accepted, so the check holds if
  // the year turns during the call.
  const int before = currentYearForTest();
  // The two spaces in "Mar  3" are the padding that "_2" expects before a one-digit day.
  Result<TimePoint> got = parseTimeLayout("Jan _2 15:04:05", "Mar  3 04:05:06");
  const int after = currentYearForTest();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->unix_nanos == civil(before, 3, 3, 4, 5, 6).unix_nanos ||
              got->unix_nanos == civil(after, 3, 3, 4, 5, 6).unix_nanos);
}

// Writes `t` in `layout`, the way a log writer would, for the elements the
// round trip below uses.
std::string format(std::string_view layout, TimePoint t) {
  static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
  // kDays starts on Sunday to match weekday::c_encoding, which numbers Sunday 0.
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  // Floor division into seconds: C++ division truncates toward zero, so a negative count with a
  // remainder moves down by one. For unix_nanos -1, -1 / 1000000000 is 0 and the remainder is
  // negative, so secs is -1 and ns is 999999999.
  const std::int64_t secs = t.unix_nanos / 1000000000 - (t.unix_nanos % 1000000000 < 0 ? 1 : 0);
  const std::int64_t ns = t.unix_nanos - secs * 1000000000;
  // The zone's wall clock: the offset is added before the split into date and time of day, which
  // undoes civil.
  const sys_seconds local{seconds{secs + t.utc_offset_seconds}};
  const auto dayStart = floor<days>(local);
  const year_month_day date(dayStart);
  const hh_mm_ss<seconds> clock(local - dayStart);
  const int y = static_cast<int>(date.year());
  const unsigned mo = static_cast<unsigned>(date.month());
  const unsigned d = static_cast<unsigned>(date.day());
  const int h = static_cast<int>(clock.hours().count());
  // Hour on the 12-hour clock: 0 becomes 12, 13 becomes 1, and 12 stays 12.
  const int h12 = h % 12 == 0 ? 12 : h % 12;
  const int off = std::abs(t.utc_offset_seconds);
  // Pads to at least two digits and leaves longer values as they are, so two(5) is "05" and
  // two(2024) is "2024".
  auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  const std::string sign = t.utc_offset_seconds < 0 ? "-" : "+";
  // The scan below takes the first element that matches, so an element whose prefix is also an
  // element must come before it: "2006" before "2", "15" before "1", "-0700" before "-07".
  // Fractions are padded by adding a power of ten and dropping its leading 1: ns 45 gives
  // "1000000045" and so ".000000045". Offsets are written in hours and minutes only. "Z07:00"
  // writes "Z" for a zero offset, where "-0700" writes "+0000".
  const std::vector<std::pair<std::string_view, std::string>> elements = {
      {"2006", std::to_string(y)},
      {"January", kMonths[mo - 1]},
      {"Jan", std::string(kMonths[mo - 1]).substr(0, 3)},
      {"Monday", kDays[weekday(dayStart).c_encoding()]},
      {"Mon", std::string(kDays[weekday(dayStart).c_encoding()]).substr(0, 3)},
      {"01", two(mo)},
      {"02", two(d)},
      {"03", two(h12)},
      {"04", two(clock.minutes().count())},
      {"05", two(clock.seconds().count())},
      {"06", two(y % 100)},
      {"_2", (d < 10 ? " " : "") + std::to_string(d)},
      {"15", two(h)},
      {"1", std::to_string(mo)},
      {"2", std::to_string(d)},
      {"3", std::to_string(h12)},
      {"4", std::to_string(clock.minutes().count())},
      {"5", std::to_string(clock.seconds().count())},
      {".000000000", "." + std::to_string(1000000000 + ns).substr(1)},
      {",000", "," + std::to_string(1000 + ns / 1000000).substr(1)},
      {"PM", h < 12 ? "AM" : "PM"},
      {"pm", h < 12 ? "am" : "pm"},
      {"Z07:00", off == 0 ? "Z" : sign + two(off / 3600) + ":" + two(off / 60 % 60)},
      {"-0700", sign + two(off / 3600) + two(off / 60 % 60)},
      {"-07", sign + two(off / 3600)},
  };
  // Walks the layout from left to right. At each position the first matching element is replaced
  // by its text and skipped; any other byte is copied as it is.
  std::string out;
  for (std::size_t i = 0; i < layout.size();) {
    bool matched = false;
    for (const auto& [element, text] : elements) {
      // substr clips at the end of the layout, so an element longer than what remains does not
      // match.
      if (layout.substr(i, element.size()) == element) {
        out += text;
        i += element.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += layout[i++];
  }
  return out;
}

// A round-trip layout with the resolution of what it writes, so random times can be rounded to
// values its text holds exactly.
struct RoundTrip {
  const char* layout;
  std::int64_t nanosStep;   // resolution of the fraction the layout writes
  std::int32_t offsetStep;  // resolution of its zone offset; 0: no zone
};

// The steps follow what each layout writes. Nine fraction digits give 1, ",000" gives 1000000, and
// no fraction gives 1000000000. "Z07:00" and "-0700" give 60, and "-07" gives whole hours. A 0
// marks a layout with no zone, and its offset is then forced to 0.
const std::vector<RoundTrip> kRoundTrips = {
    {"2006-01-02T15:04:05.000000000Z07:00", 1, 60},
    {"Mon Jan _2 15:04:05 2006", 1000000000, 0},
    {"Monday, 02-January-06 03:04:05,000 PM -0700", 1000000, 60},
    {"1/2/2006 3:4:5 pm -07", 1000000000, 3600},
    {"20060102 150405", 1000000000, 0},
};

// Times across leap years, both halves of the day and zones either side of
// UTC come back as they were written.
TEST(TimeLayoutTest, ReadsBackWhatWasWritten) {
  // A fixed seed draws the same times on every run, so a failure reproduces.
  std::mt19937_64 rng(20240129);
  // 1969 to 2068: what a two-digit year can name.
  const std::int64_t from = civil(1969, 1, 1, 12).unix_nanos / 1000000000;
  const std::int64_t to = civil(2068, 12, 31, 12).unix_nanos / 1000000000;
  std::uniform_int_distribution<std::int64_t> secondsOf(from, to);
  std::uniform_int_distribution<std::int64_t> nanosOf(0, 999999999);
  // Offsets run from 12 hours west to 14 hours east of UTC.
  std::uniform_int_distribution<std::int32_t> offsetOf(-12 * 3600, 14 * 3600);
  for (const RoundTrip& r : kRoundTrips) {
    for (int i = 0; i < 2000; ++i) {
      // Rounds the nanoseconds down to the layout's step: with step 1000000, 123456789 becomes
      // 123000000.
      const std::int64_t ns = nanosOf(rng) / r.nanosStep * r.nanosStep;
      // Division truncates toward zero, so negative offsets also round toward zero: with step
      // 3600, -12345 becomes -3 * 3600 = -10800.
      const std::int32_t offset =
          r.offsetStep == 0 ? 0 : offsetOf(rng) / r.offsetStep * r.offsetStep;
      const TimePoint t{secondsOf(rng) * 1000000000 + ns, offset};
      const std::string text = format(r.layout, t);
      Result<TimePoint> got = parseTimeLayout(r.layout, text);
      // ASSERT ends the loop at the first mismatch instead of reporting up to 2000 per layout.
      ASSERT_TRUE(got.ok()) << r.layout << " | " << text << ": " << got.error().message();
      ASSERT_EQ(got->unix_nanos, t.unix_nanos) << r.layout << " | " << text;
      ASSERT_EQ(got->utc_offset_seconds, t.utc_offset_seconds) << r.layout << " | " << text;
    }
  }
}

// Mangled layouts and texts are refused or read into a sane time, never
// anything worse (the sanitizer builds watch for the worse).
TEST(TimeLayoutTest, SurvivesMangledInput) {
  // The corpus alternates layouts and texts: entry 2 * k is the layout of kRoundTrips[k], and
  // entry 2 * k + 1 is a text written in it.
  std::vector<std::string> corpus;
  for (const RoundTrip& r : kRoundTrips) {
    corpus.push_back(r.layout);
    // The text is a leap day one second before local midnight, with nine fraction digits, in a
    // zone an hour west of UTC.
    corpus.push_back(format(r.layout, civil(2024, 2, 29, 23, 59, 59, 123456789, -3600)));
  }
  // The fragments are element spellings plus pieces that sit on their edges: signs, out-of-range
  // digits, a long digit run, a space and a byte escape.
  const std::vector<std::string> fragments = {
      "2006", "06",     "01", "1",   "Jan",   "January",    "02",  "_2",    "2",
      "Mon",  "Monday", "15", "03",  "3",     "04",         "05",  ".000",  ",999",
      ".9",   "PM",     "pm", "MST", "-0700", "-07:00",     "-07", "Z0700", "Z07:00",
      "Z",    "+",      "-",  "99",  "00",    "9999999999", " ",   "\xff"};
  testsupport::Mutator mutator(20240129, corpus, fragments);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // Cycles through the five pairs. Every third iteration mangles the layout and reads the
    // unchanged text; the others mangle the text. For example, i = 3 mangles the layout of pair 3,
    // and i = 5 mangles the text of pair 0.
    const std::size_t pair = static_cast<std::size_t>(i) % kRoundTrips.size();
    const bool mangleLayout = i % 3 == 0;
    const std::string layout = mangleLayout ? mutator.mutate(corpus[2 * pair]) : corpus[2 * pair];
    const std::string text =
        mangleLayout ? corpus[2 * pair + 1] : mutator.mutate(corpus[2 * pair + 1]);
    Result<TimePoint> got = parseTimeLayout(layout, text);
    // A refusal must still carry a message.
    if (!got.ok()) {
      ASSERT_FALSE(got.error().message().empty());
      continue;
    }
    ++accepted;
    // An accepted reading must not claim a zone offset of a full day or more.
    ASSERT_LT(std::abs(got->utc_offset_seconds), 24 * 3600) << layout << " | " << text;
  }
  // Mutations that are never accepted would leave the reading untested.
  EXPECT_GT(accepted, 200);
}

}  // namespace
}  // namespace pelto
