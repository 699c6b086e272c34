/*
 * Tests the text conversions, rendered-value accessors, time conversion and record map of the
 * event log layer, and on Windows the binding of the system event log library. The UTF-16 cases
 * check both directions, including how malformed input is replaced and how an embedded zero is
 * treated. VariantBuilder lays out a value buffer by hand, so the EvtVariant accessors can be read
 * without the system library. ScopedTz pins the local zone so that offsets are predictable. The
 * map test fixes the exact set of keys and which of them carry values other than text.
 */
#include "winlog/winevt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_log.h"
#include "winlog/event.h"
#include "winlog/evt_variant.h"

namespace pelto::winlog {
namespace {

TEST(Utf16Test, FromTextEncodesEveryCharacterAndRefusesZero) {
  struct Case {
    std::string text;
    std::u16string want;
  };
  // Each case pairs UTF-8 input with its expected units. Every malformed byte becomes one
  // replacement character, so the three-byte encoded surrogate yields three of them and the
  // truncated prefix yields two.
  const Case cases[] = {
      {"", u""},
      {"Security", u"Security"},
      {"J\xC3\xA9r\xC3\xB4me", u"J\u00e9r\u00f4me"},
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
      {"a\xFFz", u"a\uFFFDz"},                  // a byte that starts nothing
      {"\xE2\x82", u"\uFFFD\uFFFD"},            // a sequence cut short
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not a character
  };
  for (const Case& c : cases) {
    Result<std::u16string> units = UTF16FromString(c.text);
    ASSERT_TRUE(units.ok()) << c.text;
    EXPECT_EQ(units.value(), c.want) << c.text;
    // Reads the unit just past size() to check that the result ends with a zero unit.
    EXPECT_EQ(units->c_str()[units->size()], u'\0');
  }
  // The explicit length 12 keeps the embedded zero, which a plain literal would cut off. The
  // expected failure is the refusal of that zero, not a truncation.
  Result<std::u16string> zero = UTF16FromString(std::string("App\0lication", 12));
  ASSERT_FALSE(zero.ok());
  // A system code of 0 marks an error raised by the conversion itself, as opposed to one carrying
  // an operating-system code.
  EXPECT_EQ(zero.error().systemCode(), 0) << "a conversion error, not a system error";
}

TEST(Utf16Test, ToTextStopsAtFirstZeroAndReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string units;
    std::string want;
  };
  // Conversion ends at the first zero unit even when the string's size runs past it, so a leading
  // zero gives an empty result. An unpaired surrogate at any position becomes the three-byte
  // replacement sequence.
  const Case cases[] = {
      {u"", ""},
      {u"no zero at all", "no zero at all"},
      {std::u16string(u"ab\0cd", 5), "ab"},
      {std::u16string(u"\0ab", 3), ""},
      {u"J\u00e9r\u00f4me", "J\xC3\xA9r\xC3\xB4me"},
      {std::u16string{0xD83D, 0xDE00, u'!'}, "\xF0\x9F\x98\x80!"},
      {std::u16string{0xD83D, u'z'}, "\xEF\xBF\xBDz"},  // high without low
      {std::u16string{0xDE00, u'z'}, "\xEF\xBF\xBDz"},  // low without high
      {std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},  // high at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UTF16ToString(c.units), c.want);
  }
}

// Builds a rendered value buffer the way the event log lays it out: entries
// of 16 bytes, then the texts they point to.
class VariantBuilder {
 public:
  // Each entry takes 16 bytes and the extra 256 bytes hold texts. For 9 entries that is 144 bytes
  // of entries, so the first text starts at byte 144 of a 400-byte buffer.
  explicit VariantBuilder(std::size_t entries) : entries_(entries), values_(entries * 16 + 256) {}

  // Entry layout: value in bytes 0-7, count in 8-11 and type in 12-15, all written in native byte
  // order. The value is always stored as 8 bytes even for narrower types, so each accessor decides
  // how much of it to read.
  void set(std::size_t index, std::uint64_t value, std::uint32_t type, std::uint32_t count = 0) {
    auto* e = static_cast<unsigned char*>(values_.data()) + index * 16;
    std::memcpy(e, &value, 8);
    std::memcpy(e + 8, &count, 4);
    std::memcpy(e + 12, &type, 4);
  }
  // `units` is copied after the entries; `count` is what the entry claims.
  void setText(std::size_t index, std::u16string_view units, std::uint32_t count) {
    // Texts are placed one after another past the entry table; textBytes_ is the offset of the
    // next free byte there.
    auto* data = static_cast<unsigned char*>(values_.data()) + entries_ * 16 + textBytes_;
    std::memcpy(data, units.data(), units.size() * 2);
    // Advances by one unit more than the text, so "HOST1" uses 12 bytes and leaves a slot after
    // its last unit before the next text starts.
    textBytes_ += (units.size() + 1) * 2;
    set(index, reinterpret_cast<std::uintptr_t>(data), kEvtVarTypeString, count);
  }
  EvtVariant take() { return std::move(values_); }

 private:
  std::size_t entries_;
  std::size_t textBytes_ = 0;
  EvtVariant values_;
};

// The FILETIME of the Unix epoch, counted in 100-nanosecond ticks; adding seconds times 10,000,000
// gives later instants.
constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;

TEST(EvtVariantTest, AccessorsReadTheirTypesAndFallBackOnOthers) {
  VariantBuilder b(9);
  b.setText(0, u"HOST1", 5);
  b.setText(1, std::u16string_view(u"ab\0cd", 5), 5);  // the count reaches past the zero
  // These values are wider than their types, and the accessor keeps only the type's width. So
  // 0x1FF read as a byte gives 0xFF, 0x12345 as 16 bits gives 0x2345, and 0x100000001 as 32 bits
  // gives 1.
  b.set(2, 0x1FF, kEvtVarTypeByte);
  b.set(3, 0x12345, kEvtVarTypeUInt16);
  b.set(4, 0x100000001, kEvtVarTypeUInt32);
  b.set(5, std::numeric_limits<std::uint64_t>::max(), kEvtVarTypeUInt64);
  b.set(6, kUnixEpochFileTime, kEvtVarTypeFileTime);
  b.set(7, 0, kEvtVarTypeNull);  // a property the event lacks
  b.set(8, 0x44, 21);            // hex int64: not one of the accessors' types
  EvtVariant v = b.take();

  EXPECT_EQ(v.String(0).value, "HOST1");
  EXPECT_TRUE(v.String(0).err.ok());
  // The entry claims 5 units, but reading stops at the zero after "ab".
  EXPECT_EQ(v.String(1).value, "ab");

  struct UintCase {
    std::size_t index;
    std::uint64_t want;
    std::string error;
  };
  // A failed read gives value 0 and a message naming the index and the stored type. Index 0 holds
  // a string, so its type number 1 appears. Index 40 lies past the 9 entries yet reports type 0,
  // the same as the null entry at 7.
  const UintCase uints[] = {
      {2, 0xFF, ""},
      {3, 0x2345, ""},
      {4, 1, ""},
      {5, std::numeric_limits<std::uint64_t>::max(), ""},
      {7, 0, "EvtVariant at index 7 was not an unsigned integer, type is 0"},
      {8, 0, "EvtVariant at index 8 was not an unsigned integer, type is 21"},
      {0, 0, "EvtVariant at index 0 was not an unsigned integer, type is 1"},
      {40, 0, "EvtVariant at index 40 was not an unsigned integer, type is 0"},
  };
  for (const UintCase& c : uints) {
    Fallible<std::uint64_t> got = v.Uint(c.index);
    EXPECT_EQ(got.value, c.want) << c.index;
    EXPECT_EQ(got.err.message(), c.error) << c.index;
  }

  Fallible<std::string> notText = v.String(2);
  EXPECT_EQ(notText.value, "");
  // String() on a byte entry falls back to an empty text. Its message says "type was" where Uint's
  // says "type is", so both wordings are pinned.
  EXPECT_EQ(notText.err.message(), "EvtVariant at index 2 was not of type string, type was 4");

  EXPECT_EQ(v.FileTime(6).value.unix_nanos, 0) << "1970-01-01 00:00:00 UTC";
  EXPECT_TRUE(v.FileTime(6).err.ok());
  // before and after bracket the call, because a FileTime read of a non-time entry falls back to
  // the current clock.
  auto before = std::chrono::system_clock::now();
  Fallible<TimePoint> notTime = v.FileTime(7);
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(notTime.err.message(), "EvtVariant at index 7 was not of type FileTime, type was 0");
  auto nanos = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(notTime.value.unix_nanos, nanos(before)) << "falls back to the current time";
  EXPECT_LE(notTime.value.unix_nanos, nanos(after));
}

// Sets TZ for the scope of a test; the C library rereads it on tzset().
class ScopedTz {
 public:
  // Remembers any previous TZ so the destructor can restore it; when there was none, the
  // destructor removes TZ instead.
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(zone);
  }
  ~ScopedTz() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* zone) {
#ifdef _WIN32
    // On Windows, "TZ=" with nothing after it removes the variable, so a null zone becomes that
    // form.
    std::string assignment = std::string("TZ=") + (zone ? zone : "");
    _putenv(assignment.c_str());
    _tzset();
#else
    if (zone) {
      ::setenv("TZ", zone, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }
  std::optional<std::string> old_;
};

TEST(EvtVariantTest, FileTimeKeepsHundredsOfNanosecondsInTheLocalZoneOfThatInstant) {
  // 2024-07-05 06:00:00.1234567 UTC and 2024-01-29 16:09:12.0000001 UTC.
  const std::int64_t july = kUnixEpochFileTime + 1720159200LL * 10000000 + 1234567;
  // january is one tick past a whole second, so its nanoseconds end in 100; july's 1234567 ticks
  // become 123456700 ns.
  const std::int64_t january = kUnixEpochFileTime + 1706544552LL * 10000000 + 1;
#ifdef _WIN32
  // A fixed zone three and a half hours behind UTC gives -12600 seconds for both instants.
  ScopedTz zone("NST3:30");
  const int julyOffset = -12600, januaryOffset = -12600;
#else
  // This zone has summer rules: 3600 in winter and 7200 in summer. The two instants therefore
  // check that the offset is taken at each instant, not once.
  ScopedTz zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int julyOffset = 7200, januaryOffset = 3600;
#endif
  TimePoint a = fileTimeToLocal(july);
  EXPECT_EQ(a.unix_nanos, 1720159200LL * 1000000000 + 123456700);
  EXPECT_EQ(a.utc_offset_seconds, julyOffset);
  TimePoint b = fileTimeToLocal(january);
  EXPECT_EQ(b.unix_nanos, 1706544552LL * 1000000000 + 100);
  EXPECT_EQ(b.utc_offset_seconds, januaryOffset);
  // 1601 lies before what a point in time holds: clamped, not wrapped.
  EXPECT_EQ(fileTimeToLocal(0).unix_nanos, std::numeric_limits<std::int64_t>::min());
}

TEST(EventTest, CreateMapHasExactlyTheTwentyKeysWithTheirKinds) {
  WinLogEvent e;
  e.Xml = "<Event/>";
  e.ProviderName = "Microsoft-Windows-Security-Auditing";
  e.EventId = 4624;
  e.Qualifiers = 0;
  e.Level = 0;
  e.Task = 12544;
  e.Opcode = 0;
  e.Created = TimePoint{1706544552123456700, 3600};
  e.RecordId = 123456;
  e.ProcessId = 812;
  e.ThreadId = 7436;
  e.Channel = "Security";
  e.ComputerName = "HOST1";
  e.Version = 2;
  e.Msg = "An account was successfully logged on.";
  e.LevelText = "Information";
  e.TaskText = "Logon";
  e.OpcodeText = "Info";
  e.Keywords = "Audit Success";
  e.ChannelText = "Security";        // not shipped
  e.ProviderText = "Auditing";       // not shipped
  e.IdText = "id";                   // not shipped
  e.SubscribedChannel = "security";  // not shipped
  e.Bookmark = "<BookmarkList/>";
  e.XmlErr = Error("not shipped either");

  // Numeric fields appear as decimal texts, with two exceptions: RecordId stays an unsigned
  // integer and TimeCreated stays a time point with its offset. ChannelText, ProviderText, IdText,
  // SubscribedChannel and XmlErr get no key.
  LogObject want{
      {"Bookmark", "<BookmarkList/>"},
      {"Channel", "Security"},
      {"Computer", "HOST1"},
      {"EventID", "4624"},
      {"Keywords", "Audit Success"},
      {"Level", "0"},
      {"LevelText", "Information"},
      {"Msg", "An account was successfully logged on."},
      {"Opcode", "0"},
      {"OpcodeText", "Info"},
      {"ProcessID", "812"},
      {"ProviderName", "Microsoft-Windows-Security-Auditing"},
      {"Qualifiers", "0"},
      {"RecordId", Value(std::uint64_t{123456})},
      {"Task", "12544"},
      {"TaskText", "Logon"},
      {"ThreadID", "7436"},
      {"TimeCreated", Value(TimePoint{1706544552123456700, 3600})},
      {"Version", "2"},
      {"Xml", "<Event/>"},
  };
  EXPECT_EQ(e.CreateMap(), want);
  // Runs after the lvalue form on the same event, so the first call must have left e unchanged and
  // both forms must give the same map.
  EXPECT_EQ(std::move(e).CreateMap(), want) << "the form that takes the texts, after a copy";
  // A default-constructed event still yields all 20 keys.
  EXPECT_EQ(WinLogEvent{}.CreateMap().size(), 20u) << "every key even when empty";
}

#ifdef _WIN32
// Wine has wevtapi.dll with every function, but they abort when called:
// this only binds them.
TEST(EventLogApiTest, AllElevenFunctionsResolveFromTheSystemLibrary) {
  Result<platform::EventLogFunctions> bound = platform::loadEventLogFunctions();
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  const platform::EventLogFunctions& f = bound.value();
  const void* functions[] = {
      reinterpret_cast<const void*>(f.EvtCreateBookmark),
      reinterpret_cast<const void*>(f.EvtUpdateBookmark),
      reinterpret_cast<const void*>(f.EvtRender),
      reinterpret_cast<const void*>(f.EvtClose),
      reinterpret_cast<const void*>(f.EvtCancel),
      reinterpret_cast<const void*>(f.EvtFormatMessage),
      reinterpret_cast<const void*>(f.EvtCreateRenderContext),
      reinterpret_cast<const void*>(f.EvtSubscribe),
      reinterpret_cast<const void*>(f.EvtQuery),
      reinterpret_cast<const void*>(f.EvtOpenPublisherMetadata),
      reinterpret_cast<const void*>(f.EvtNext),
  };
  // The index in the message points back into the list above, so a null value names the function
  // that failed to bind.
  for (std::size_t i = 0; i < std::size(functions); ++i) {
    EXPECT_NE(functions[i], nullptr) << "function " << i;
  }
  // The process-wide table binds the same way (a failure would end the test
  // program as a fatal error).
  EXPECT_EQ(reinterpret_cast<const void*>(api().EvtSubscribe), functions[7]);
}

TEST(EventLogApiTest, ErrorTextsComeFromTheSystem) {
  // The code survives into the error, and the text differs from the generic fallback form, so it
  // came from the system.
  EXPECT_EQ(systemError(87).systemCode(), 87);
  EXPECT_NE(systemError(87).message(), "system error 87");
}
#endif

}  // namespace
}  // namespace pelto::winlog
