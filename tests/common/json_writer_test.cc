/*
 * Checks the writer's output for each kind of Value: string escaping with invalid UTF-8 replaced
 * byte by byte, optional HTML escaping, shortest-round-trip numbers, RFC 3339 times, objects with
 * byte-sorted keys, and the indented layout. Most cases go through expectAll, which encodes each
 * value with one WriteOptions into a fresh string and compares the text. Non-finite numbers must
 * make appendValue, appendObject and encode fail while leaving the caller's buffer untouched, and
 * the append functions add to existing text rather than replace it.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pelto::json {
namespace {

struct Case {
  const char* name;
  Value value;
  std::string want;
};

// Any error is reported against the test, and whatever was appended is still returned for
// comparison.
std::string encoded(const Value& v, const WriteOptions& options = {}) {
  std::string out;
  Error e = appendValue(out, v, options);
  EXPECT_FALSE(e) << e.message();
  return out;
}

void expectAll(const std::vector<Case>& cases, const WriteOptions& options = {}) {
  for (const Case& c : cases) EXPECT_EQ(encoded(c.value, options), c.want) << c.name;
}

TEST(JsonWriterTest, StringEscapes) {
  expectAll({
      {"plain", "hello world", R"("hello world")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"html", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"del and slash stay", "\x7f/", "\"\x7f/\""},
      {"multi-byte stays", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbour of separators stays", "\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
  });
}

TEST(JsonWriterTest, InvalidUtf8BecomesOneReplacementPerByte) {
  // Each byte of an invalid sequence gets its own r: a truncated three-byte sequence before z
  // gives two, an overlong three-byte one three, and a valid sequence right after a bad byte is
  // kept.
  const std::string r = "\xef\xbf\xbd";
  expectAll({
      {"lone lead byte", "\xff", "\"" + r + "\""},
      {"lone continuation", "a\x80z", "\"a" + r + "z\""},
      {"truncated two-byte at end", "a\xc3", "\"a" + r + "\""},
      {"truncated three-byte", "\xe2\x82z", "\"" + r + r + "z\""},
      {"overlong slash", "\xc0\xaf", "\"" + r + r + "\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"" + r + r + r + "\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"" + r + r + r + "\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"f5 lead", "\xf5\x80", "\"" + r + r + "\""},
      {"valid after invalid", "\xff\xc3\xa9<", "\"" + r + "\xc3\xa9\\u003c\""},
      {"highest code point stays", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  });
}

TEST(JsonWriterTest, HtmlEscapingCanBeSwitchedOff) {
  WriteOptions raw;
  // With escapeHtml off only <, > and & change, in keys as in values; controls, separators and
  // invalid bytes are handled as before.
  raw.escapeHtml = false;
  expectAll(
      {
          {"html kept", "<Event xmlns='x'>&amp;</Event>", R"("<Event xmlns='x'>&amp;</Event>")"},
          {"controls still escaped", "a\r\nb\x01", R"("a\r\nb\u0001")"},
          {"separators still escaped", "\xe2\x80\xa8", R"("\u2028")"},
          {"invalid still replaced", "\xff", "\"\xef\xbf\xbd\""},
          {"keys too", Value(LogObject{{"<k>", "&"}}), R"({"<k>":"&"})"},
      },
      raw);
}

TEST(JsonWriterTest, Numbers) {
  // Plain notation covers 1e-6 up to just under 1e21, so 1e20 prints 21 digits and
  // 1.2345678901234567e20 pads its 17 shortest digits with zeros; outside that range the exponent
  // has no leading zeros and only a positive one has a plus sign. Integer values such as int64 max
  // come out digit for digit, which a double could not give.
  expectAll({
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"integral double", 42.0, "42"},
      {"fraction", 1.5, "1.5"},
      {"shortest round trip", 0.1, "0.1"},
      {"third", 1.0 / 3, "0.3333333333333333"},
      {"plain lower bound", 1e-6, "0.000001"},
      {"just below lower bound", 9.999e-7, "9.999e-7"},
      {"exponent drops leading zero", 1e-7, "1e-7"},
      {"negative small", -1.25e-9, "-1.25e-9"},
      {"three-digit exponent", 1e-100, "1e-100"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"plain upper range", 1e20, "100000000000000000000"},
      {"plain with trailing zeros", 1.2345678901234567e20, "123456789012345670000"},
      {"exponent at 1e21", 1e21, "1e+21"},
      {"fraction above 1e21", 1.5e21, "1.5e+21"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"2^53 + 1 rounds", 9007199254740993.0, "9007199254740992"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"int", -17, "-17"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"null", Null{}, "null"},
  });
}

TEST(JsonWriterTest, TimesAsRfc3339) {
  // TimePoint holds nanoseconds since the epoch and an offset in seconds east of UTC; the fraction
  // loses trailing zeros but keeps leading ones (1000 ns prints .000001), -1 ns falls into the
  // previous second, and a zero offset prints Z.
  constexpr std::int64_t s = 1'000'000'000;
  expectAll({
      {"epoch", TimePoint{0, 0}, R"("1970-01-01T00:00:00Z")"},
      {"half second", TimePoint{s / 2, 0}, R"("1970-01-01T00:00:00.5Z")"},
      {"nine digits", TimePoint{123'456'789, 0}, R"("1970-01-01T00:00:00.123456789Z")"},
      {"leading zeros kept", TimePoint{1'000, 0}, R"("1970-01-01T00:00:00.000001Z")"},
      {"before epoch", TimePoint{-1, 0}, R"("1969-12-31T23:59:59.999999999Z")"},
      {"leap day", TimePoint{1'709'208'000 * s, 0}, R"("2024-02-29T12:00:00Z")"},
      {"east offset shows local time", TimePoint{0, 7200}, R"("1970-01-01T02:00:00+02:00")"},
      {"west half-hour offset", TimePoint{0, -(5 * 3600 + 30 * 60)},
       R"("1969-12-31T18:30:00-05:30")"},
      {"offset with fraction", TimePoint{1'700'000'000 * s + 120'000'000, 3600},
       R"("2023-11-14T23:13:20.12+01:00")"},
      {"latest", TimePoint{std::numeric_limits<std::int64_t>::max(), 0},
       R"("2262-04-11T23:47:16.854775807Z")"},
      {"earliest", TimePoint{std::numeric_limits<std::int64_t>::min(), 0},
       R"("1677-09-21T00:12:43.145224192Z")"},
  });
}

TEST(JsonWriterTest, ObjectsAndListsCompact) {
  // nested is built out of order and comes out sorted; keys compare by byte, so B (0x42) precedes
  // a (0x61) and X precedes y.
  LogObject nested{{"z", 1}, {"a", List{}}, {"m", LogObject{}}};
  expectAll({
      {"empty object", LogObject{}, "{}"},
      {"empty list", List{}, "[]"},
      {"keys in byte order at every level",
       LogObject{{"b", LogObject{{"y", 1}, {"X", 2}}}, {"B", true}, {"a", "v"}},
       R"({"B":true,"a":"v","b":{"X":2,"y":1}})"},
      {"nested empties", nested, R"({"a":[],"m":{},"z":1})"},
      {"list of mixed", List{1, "two", Null{}, List{false}, LogObject{{"k", 0.5}}},
       R"([1,"two",null,[false],{"k":0.5}])"},
      {"keys escaped", LogObject{{"a\"<", 1}, {"\xff", 2}},
       "{\"a\\\"\\u003c\":1,\"\xef\xbf\xbd\":2}"},
  });
}

TEST(JsonWriterTest, IndentedFormOfAgentFiles) {
  WriteOptions indented;
  // Four spaces per level, each member on its own line with ": " after the key; empty containers
  // stay inline as {} or [], and an empty top-level object is just {}.
  indented.indent = 4;
  expectAll(
      {
          {"position file", LogObject{{"input", "C:\\logs\\<a>.log"}, {"offset", 1234}},
           "{\n    \"input\": \"C:\\\\logs\\\\\\u003ca\\u003e.log\",\n    \"offset\": 1234\n}"},
          {"header file", LogObject{{"offset", List{"time", "level"}}},
           "{\n    \"offset\": [\n        \"time\",\n        \"level\"\n    ]\n}"},
          {"empty containers inline", LogObject{{"a", LogObject{}}, {"b", List{}}},
           "{\n    \"a\": {},\n    \"b\": []\n}"},
          {"empty top level", LogObject{}, "{}"},
          {"nested object", LogObject{{"o", LogObject{{"k", List{LogObject{{"x", 1}}}}}}},
           "{\n    \"o\": {\n        \"k\": [\n            {\n                \"x\": 1\n"
           "            }\n        ]\n    }\n}"},
      },
      indented);
}

TEST(JsonWriterTest, NonFiniteNumberFailsWholeEncoding) {
  struct Bad {
    Value value;
    std::string message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Bad> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {LogObject{{"a", 1}, {"b", List{1, -inf}}}, "json: unsupported value: -Inf"},
      {LogObject{{"deep", LogObject{{"x", std::nan("")}}}, {"z", "after"}},
       "json: unsupported value: NaN"},
  };
  // The bad value may sit deep inside, after members already written, yet the buffer must come
  // back exactly as "kept|", and encode reports the same message.
  for (const Bad& c : cases) {
    std::string out = "kept|";
    Error e = appendValue(out, c.value);
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(out, "kept|") << "a failed encoding must leave the buffer as it was";
    Result<std::string> r = encode(c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  const LogObject* object = cases[2].value.asObject();
  std::string out = "kept|";
  // appendObject on the object holding -Inf fails in the same way; an Error that is true means
  // failure.
  EXPECT_TRUE(appendObject(out, *object));
  EXPECT_EQ(out, "kept|");
}

TEST(JsonWriterTest, AppendsAfterExistingText) {
  std::string out = "prefix ";
  ASSERT_FALSE(appendObject(out, LogObject{{"k", "v"}}));
  out.push_back('\n');
  // With false as the third argument, < is written unescaped between quotes; appendDouble and
  // appendTime add no separator, as the expected text shows.
  appendString(out, "<", false);
  appendDouble(out, 2.5);
  appendTime(out, TimePoint{0, 0});
  EXPECT_EQ(out, "prefix {\"k\":\"v\"}\n\"<\"2.5\"1970-01-01T00:00:00Z\"");
  Result<std::string> r = encode(LogObject{{"n", 1e-7}});
  ASSERT_TRUE(r.ok());
  // 1e-7 lies below the plain-notation bound, so it takes the exponent form inside an object too.
  EXPECT_EQ(*r, R"({"n":1e-7})");
}

}  // namespace
}  // namespace pelto::json
