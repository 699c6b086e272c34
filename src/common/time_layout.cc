/*
 * Parses a timestamp against a layout spelled as the reference time (2006 for the year, 01 or Jan
 * for the month, 02 for the day, 15 or 03 for the hour, 04 for minutes, 05 for seconds, -0700 or
 * MST for the zone). It returns nanoseconds since the epoch together with the offset that was
 * read. Parser walks the layout with elementAt: a character that starts no element must appear
 * unchanged in the text, and each element is read by element(), which takes digits or names from
 * text_ at at_ and stores a field. finish() then applies AM/PM and the offset and checks the date.
 * A field the layout lacks keeps its default of January 1, midnight, in the current year.
 */
#include "common/time_layout.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/quote.h"

namespace pelto {

namespace {

// What one piece of a layout stands for.
enum class Kind {
  kLiteral,
  kYear4,          // 2006
  kYear2,          // 06
  kMonth2,         // 01
  kMonth,          // 1
  kMonthAbbrev,    // Jan
  kMonthName,      // January
  kDay2,           // 02
  kDay,            // 2
  kDaySpace,       // _2
  kWeekdayAbbrev,  // Mon
  kWeekdayName,    // Monday
  kHour24,         // 15
  kHour12Two,      // 03
  kHour12,         // 3
  kMinute2,        // 04
  kMinute,         // 4
  kSecond2,        // 05
  kSecond,         // 5
  kFraction,       // .000 ,000 .999 ,999
  kHalfUpper,      // PM
  kHalfLower,      // pm
  kZoneAbbrev,     // MST
  kZoneOffset,     // -0700 -07:00 -07 Z0700 Z07:00 ...
};

struct Element {
  Kind kind = Kind::kLiteral;
  // run() advances through the layout by this length, so a literal always takes exactly one
  // character.
  std::size_t length = 1;  // characters of the layout it takes
  // kFraction: the digit count, and whether it is a minimum of none ("9"s).
  int digits = 0;
  bool anyDigits = false;
  // kZoneOffset: "Z" accepted for UTC, ':' between the parts, and how many
  // two-digit parts (hours; hours and minutes; hours, minutes and seconds).
  bool utcLetter = false;
  bool colon = false;
  int parts = 0;
};

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.substr(at, prefix.size()) == prefix;
}

bool isDigit(std::string_view s, std::size_t at) {
  return at < s.size() && s[at] >= '0' && s[at] <= '9';
}

Element offsetElement(std::size_t length, bool utcLetter, bool colon, int parts) {
  Element e;
  e.kind = Kind::kZoneOffset;
  e.length = length;
  e.utcLetter = utcLetter;
  e.colon = colon;
  e.parts = parts;
  return e;
}

Element simple(Kind kind, std::size_t length) {
  Element e;
  e.kind = kind;
  e.length = length;
  return e;
}

// The element that starts at `at`. Longer spellings are tried before their
// prefixes ("January" before "Jan", "2006" before "2").
Element elementAt(std::string_view layout, std::size_t at) {
  // Only called with at inside the layout: run() loops while pos is below its size, and the
  // seconds look-ahead passes a non-empty rest.
  switch (layout[at]) {
    case 'J':
      if (startsWith(layout, at, "January")) return simple(Kind::kMonthName, 7);
      if (startsWith(layout, at, "Jan")) return simple(Kind::kMonthAbbrev, 3);
      break;
    case 'M':
      if (startsWith(layout, at, "Monday")) return simple(Kind::kWeekdayName, 6);
      if (startsWith(layout, at, "Mon")) return simple(Kind::kWeekdayAbbrev, 3);
      if (startsWith(layout, at, "MST")) return simple(Kind::kZoneAbbrev, 3);
      break;
    case '0':
      // Only "01" through "06" are elements; "07" appears only inside a zone offset after '-' or
      // 'Z', so a '0' followed by anything else is literal.
      if (at + 1 < layout.size()) {
        switch (layout[at + 1]) {
          case '1':
            return simple(Kind::kMonth2, 2);
          case '2':
            return simple(Kind::kDay2, 2);
          case '3':
            return simple(Kind::kHour12Two, 2);
          case '4':
            return simple(Kind::kMinute2, 2);
          case '5':
            return simple(Kind::kSecond2, 2);
          case '6':
            return simple(Kind::kYear2, 2);
          default:
            break;
        }
      }
      break;
    case '1':
      // "15" is always the 24-hour hour, so a layout cannot put the unpadded month 1 directly
      // before a literal 5.
      if (startsWith(layout, at, "15")) return simple(Kind::kHour24, 2);
      return simple(Kind::kMonth, 1);
    case '2':
      if (startsWith(layout, at, "2006")) return simple(Kind::kYear4, 4);
      return simple(Kind::kDay, 1);
    case '_':
      // "_2006" is an underscore before a year, not a padded day.
      if (startsWith(layout, at, "_2") && !startsWith(layout, at, "_2006")) {
        return simple(Kind::kDaySpace, 2);
      }
      break;
    case '3':
      return simple(Kind::kHour12, 1);
    case '4':
      return simple(Kind::kMinute, 1);
    case '5':
      return simple(Kind::kSecond, 1);
    case 'P':
      if (startsWith(layout, at, "PM")) return simple(Kind::kHalfUpper, 2);
      break;
    case 'p':
      if (startsWith(layout, at, "pm")) return simple(Kind::kHalfLower, 2);
      break;
    case '-':
    case 'Z': {
      // The longest spelling is tried first, so "-07:00:00" wins over "-07:00". A '-' or 'Z' not
      // followed by 07 is literal, which keeps the dashes of "2006-01-02" plain characters.
      const bool z = layout[at] == 'Z';
      if (startsWith(layout, at + 1, "07:00:00")) return offsetElement(9, z, true, 3);
      if (startsWith(layout, at + 1, "070000")) return offsetElement(7, z, false, 3);
      if (startsWith(layout, at + 1, "07:00")) return offsetElement(6, z, true, 2);
      if (startsWith(layout, at + 1, "0700")) return offsetElement(5, z, false, 2);
      if (startsWith(layout, at + 1, "07")) return offsetElement(3, z, false, 1);
      break;
    }
    case '.':
    case ',':
      // A run of one repeated '0' or '9' not followed by another digit; a
      // longer number ("1.05" in a layout) stays literal.
      if (at + 1 < layout.size() && (layout[at + 1] == '0' || layout[at + 1] == '9')) {
        const char digit = layout[at + 1];
        std::size_t end = at + 1;
        while (end < layout.size() && layout[end] == digit) ++end;
        if (!isDigit(layout, end)) {
          Element e;
          e.kind = Kind::kFraction;
          e.length = end - at;
          // ".000" gives length 4 with exactly 3 digits; ".999" gives the same length with
          // anyDigits set.
          e.digits = static_cast<int>(end - at - 1);
          e.anyDigits = digit == '9';
          return e;
        }
      }
      break;
    default:
      break;
  }
  return Element{};
}

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case is folded for ASCII letters only; any other byte must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Index of the name (or of its first three letters, when `abbreviated`)
// that the text starts with at `at`; names are matched without regard to
// case, as log writers differ there.
template <std::size_t N>
std::optional<std::size_t> lookupName(const std::array<std::string_view, N>& names,
                                      std::string_view text, std::size_t& at, bool abbreviated) {
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = abbreviated ? names[i].substr(0, 3) : names[i];
    // substr stops at the end of the text, so a short remainder just fails the comparison. at
    // advances only on a match.
    if (equalsIgnoringCase(text.substr(at, name.size()), name)) {
      at += name.size();
      return i;
    }
  }
  return std::nullopt;
}

std::optional<int> fixedDigits(std::string_view text, std::size_t& at, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (!isDigit(text, at)) return std::nullopt;
    // Digits are consumed as they are read. A shortfall leaves at partly advanced, but the parse
    // fails then anyway.
    value = value * 10 + (text[at++] - '0');
  }
  return value;
}

// One digit, or two when a second one follows.
std::optional<int> oneOrTwoDigits(std::string_view text, std::size_t& at) {
  if (!isDigit(text, at)) return std::nullopt;
  int value = text[at++] - '0';
  // The read is greedy: in "123" it takes 12 and leaves 3 for the next element.
  if (isDigit(text, at)) value = value * 10 + (text[at++] - '0');
  return value;
}

// The digits after a decimal separator at `at`, as nanoseconds. Digits past
// the ninth are taken but do not count: the clock has no finer unit.
std::int64_t fractionDigits(std::string_view text, std::size_t& at, std::size_t end) {
  std::int64_t nanos = 0;
  int used = 0;
  // ".5" keeps 5 with one digit used, then the scaling below multiplies it by 10 eight times,
  // giving 500000000. In ".1234567891" the tenth digit is passed over without counting.
  for (; at < end; ++at) {
    if (used < 9) {
      nanos = nanos * 10 + (text[at] - '0');
      ++used;
    }
  }
  for (; used < 9; ++used) nanos *= 10;
  return nanos;
}

bool isSeparator(char c) { return c == '.' || c == ','; }

std::chrono::year currentYear() {
  // The year is taken from the UTC date, since system_clock days are counted in UTC.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return std::chrono::year_month_day(today).year();
}

class Parser {
 public:
  Parser(std::string_view layout, std::string_view text) : layout_(layout), text_(text) {}

  Result<TimePoint> run() {
    std::size_t pos = 0;
    while (pos < layout_.size()) {
      const Element e = elementAt(layout_, pos);
      if (e.kind == Kind::kLiteral) {
        // A literal must match one character of the text exactly; there is no whitespace folding.
        if (at_ >= text_.size() || text_[at_] != layout_[pos]) {
          return fail("expected " + quote(layout_.substr(pos, 1)));
        }
        ++at_;
        ++pos;
        continue;
      }
      pos += e.length;
      // The rest of the layout is passed so that seconds can see whether a fraction element
      // follows them.
      if (Error err = element(e, layout_.substr(pos))) return err;
    }
    // Text left over after the whole layout fails the parse rather than being ignored.
    if (at_ != text_.size()) return fail("extra text after the layout");
    return finish();
  }

 private:
  // The offset reported is at_ at the moment of failure, the position where reading stopped.
  Error fail(const std::string& reason) const {
    return Error("cannot parse " + quote(text_) + " as " + quote(layout_) + ": " + reason +
                 " at offset " + std::to_string(at_));
  }

  Error element(const Element& e, std::string_view rest) {
    std::optional<int> n;
    switch (e.kind) {
      case Kind::kLiteral:
        break;
      case Kind::kYear4:
        if (!(n = fixedDigits(text_, at_, 4))) return fail("expected a four-digit year");
        year_ = *n;
        break;
      case Kind::kYear2:
        if (!(n = fixedDigits(text_, at_, 2))) return fail("expected a two-digit year");
        // The pivot is 69: "69" gives 1969 and "68" gives 2068.
        year_ = *n >= 69 ? 1900 + *n : 2000 + *n;
        break;
      case Kind::kMonth2:
      case Kind::kMonth:
        n = e.kind == Kind::kMonth2 ? fixedDigits(text_, at_, 2) : oneOrTwoDigits(text_, at_);
        if (!n) return fail("expected a month");
        if (*n < 1 || *n > 12) return fail("month out of range");
        month_ = *n;
        break;
      case Kind::kMonthAbbrev:
      case Kind::kMonthName: {
        auto index = lookupName(kMonthNames, text_, at_, e.kind == Kind::kMonthAbbrev);
        if (!index) return fail("expected a month name");
        month_ = static_cast<int>(*index) + 1;
        break;
      }
      case Kind::kDaySpace:
      case Kind::kDay2:
      case Kind::kDay:
        // "_2" allows one leading space before one or two digits, so " 7", "7" and "17" all parse.
        if (e.kind == Kind::kDaySpace && at_ < text_.size() && text_[at_] == ' ') ++at_;
        n = e.kind == Kind::kDay2 ? fixedDigits(text_, at_, 2) : oneOrTwoDigits(text_, at_);
        if (!n) return fail("expected a day of the month");
        if (*n < 1 || *n > 31) return fail("day out of range");
        day_ = *n;
        break;
      case Kind::kWeekdayAbbrev:
      case Kind::kWeekdayName:
        // The weekday is only checked to be a name; it is not compared with the date.
        if (!lookupName(kWeekdayNames, text_, at_, e.kind == Kind::kWeekdayAbbrev)) {
          return fail("expected a weekday name");
        }
        break;
      case Kind::kHour24:
        if (!(n = oneOrTwoDigits(text_, at_))) return fail("expected an hour");
        if (*n > 23) return fail("hour out of range");
        hour_ = *n;
        break;
      case Kind::kHour12Two:
      case Kind::kHour12:
        n = e.kind == Kind::kHour12Two ? fixedDigits(text_, at_, 2) : oneOrTwoDigits(text_, at_);
        if (!n) return fail("expected an hour");
        if (*n < 1 || *n > 12) return fail("hour out of range for a 12-hour clock");
        hour_ = *n;
        break;
      case Kind::kMinute2:
      case Kind::kMinute:
        n = e.kind == Kind::kMinute2 ? fixedDigits(text_, at_, 2) : oneOrTwoDigits(text_, at_);
        if (!n) return fail("expected minutes");
        if (*n > 59) return fail("minutes out of range");
        minute_ = *n;
        break;
      case Kind::kSecond2:
      case Kind::kSecond:
        n = e.kind == Kind::kSecond2 ? fixedDigits(text_, at_, 2) : oneOrTwoDigits(text_, at_);
        if (!n) return fail("expected seconds");
        if (*n > 59) return fail("seconds out of range");
        second_ = *n;
        // Timestamps often carry a fraction the layout does not spell out;
        // it is taken unless the layout itself places one right here.
        if (at_ + 1 < text_.size() && isSeparator(text_[at_]) && isDigit(text_, at_ + 1) &&
            !(!rest.empty() && elementAt(rest, 0).kind == Kind::kFraction)) {
          // Every following digit is consumed, while fractionDigits keeps nine: "05.123" under
          // layout "05" sets nanos_ to 123000000.
          std::size_t end = at_ + 1;
          while (isDigit(text_, end)) ++end;
          ++at_;
          nanos_ = fractionDigits(text_, at_, end);
        }
        break;
      case Kind::kFraction:
        return fraction(e);
      case Kind::kHalfUpper:
      case Kind::kHalfLower: {
        // The text's case must match the layout's spelling: a "PM" element does not accept "pm".
        const std::string_view am = e.kind == Kind::kHalfUpper ? "AM" : "am";
        const std::string_view pm = e.kind == Kind::kHalfUpper ? "PM" : "pm";
        if (startsWith(text_, at_, am)) {
          half_ = Half::kAm;
        } else if (startsWith(text_, at_, pm)) {
          half_ = Half::kPm;
        } else {
          return fail("expected " + std::string(am) + " or " + std::string(pm));
        }
        at_ += 2;
        break;
      }
      case Kind::kZoneAbbrev:
        return zoneAbbreviation();
      case Kind::kZoneOffset:
        return zoneOffset(e);
    }
    return Error();
  }

  Error fraction(const Element& e) {
    const bool present =
        at_ + 1 < text_.size() && isSeparator(text_[at_]) && isDigit(text_, at_ + 1);
    if (!present) {
      if (e.anyDigits) return Error();  // "9"s: the whole fraction may be left out
      return fail("expected a fraction of " + std::to_string(e.digits) + " digits");
    }
    std::size_t end = at_ + 1;
    if (e.anyDigits) {
      while (isDigit(text_, end)) ++end;
    } else {
      // The count is exact: with ".000" three digits are taken, and any further digit remains for
      // the next layout character or makes the parse fail as extra text.
      for (int i = 0; i < e.digits; ++i, ++end) {
        if (!isDigit(text_, end)) {
          return fail("expected a fraction of " + std::to_string(e.digits) + " digits");
        }
      }
    }
    // Skips the separator; the digits from at_ up to end become the fraction.
    ++at_;
    nanos_ = fractionDigits(text_, at_, end);
    return Error();
  }

  // Letters only, e.g. "UTC", "CET", "CEST". Only UTC and GMT have a known
  // offset; a name means different offsets in different places ("IST"), so
  // any other is read as UTC too rather than guessed.
  Error zoneAbbreviation() {
    std::size_t end = at_;
    while (end < text_.size() && text_[end] >= 'A' && text_[end] <= 'Z') ++end;
    // Three to five capitals in a row: "UT" and lower-case names fail.
    if (end - at_ < 3 || end - at_ > 5) return fail("expected a zone abbreviation");
    at_ = end;
    offsetSeconds_ = 0;
    return Error();
  }

  Error zoneOffset(const Element& e) {
    // The letter 'Z' is accepted only by offsets spelled with 'Z'; a "-0700" element requires a
    // sign.
    if (e.utcLetter && at_ < text_.size() && text_[at_] == 'Z') {
      ++at_;
      offsetSeconds_ = 0;
      return Error();
    }
    if (at_ >= text_.size() || (text_[at_] != '+' && text_[at_] != '-')) {
      return fail("expected a zone offset");
    }
    const int sign = text_[at_++] == '-' ? -1 : 1;
    int seconds = 0;
    for (int part = 0; part < e.parts; ++part) {
      if (part > 0 && e.colon) {
        if (at_ >= text_.size() || text_[at_] != ':')
          return fail("expected ':' in the zone offset");
        ++at_;
      }
      std::optional<int> n = fixedDigits(text_, at_, 2);
      if (!n) return fail("expected a zone offset");
      if ((part == 0 && *n > 23) || (part > 0 && *n > 59)) return fail("zone offset out of range");
      // "+05:30" with two parts gives 5 × 60 + 30 = 330; the loop below then scales it by 60 for
      // the missing seconds part, giving 19800.
      seconds = seconds * 60 + *n;
    }
    for (int part = e.parts; part < 3; ++part) seconds *= 60;
    offsetSeconds_ = sign * seconds;
    return Error();
  }

  Result<TimePoint> finish() {
    using namespace std::chrono;
    int hour = hour_;
    if (half_ != Half::kNone) {
      // AM and PM name the hours of a 12-hour clock, whichever hour element
      // the layout used.
      if (hour < 1 || hour > 12) return fail("hour out of range for AM/PM");
      // 3 PM becomes 15, 12 PM stays 12, and 12 AM becomes 0.
      if (half_ == Half::kPm && hour < 12) hour += 12;
      if (half_ == Half::kAm && hour == 12) hour = 0;
    }
    // Without a year (a syslog-style "Jan _2 15:04:05") the current one is
    // the likeliest; the reference year would lie outside the clock's range.
    const year y = year_ ? year{*year_} : currentYear();
    const year_month_day date{y, month{static_cast<unsigned>(month_)},
                              day{static_cast<unsigned>(day_)}};
    // Only here is the day checked against its month: February 30 passes element() but fails at
    // this point.
    if (!date.ok()) return fail("day out of range for the month");
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute_ * 60 + second_ -
                                 static_cast<std::int64_t>(offsetSeconds_);
    std::int64_t nanos = 0;
    // The result is counted in nanoseconds in a signed 64-bit value, which bounds the years it can
    // hold.
    if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &nanos) ||
        __builtin_add_overflow(nanos, nanos_, &nanos)) {
      return fail("time out of the representable range (years 1678 to 2261)");
    }
    // The offset is returned as well, so the caller keeps the zone the text was written in.
    return TimePoint{nanos, offsetSeconds_};
  }

  enum class Half { kNone, kAm, kPm };

  std::string_view layout_;
  std::string_view text_;
  std::size_t at_ = 0;  // next unread character of text_
  // The year stays empty until the text supplies one, so that finish() can fall back to the
  // current year.
  std::optional<int> year_;
  // These defaults stand for any field the layout does not contain.
  int month_ = 1;
  int day_ = 1;
  int hour_ = 0;
  int minute_ = 0;
  int second_ = 0;
  std::int64_t nanos_ = 0;
  Half half_ = Half::kNone;
  std::int32_t offsetSeconds_ = 0;
};

}  // namespace

// Each call builds a fresh Parser, so no state is carried from one parse to the next.
Result<TimePoint> parseTimeLayout(std::string_view layout, std::string_view text) {
  return Parser(layout, text).run();
}

}  // namespace pelto
