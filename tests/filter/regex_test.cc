// The regular-expression operations: compiling, matching semantics, parsing a
// field into fields, the replacement template, and the error kinds.
#include "filter/regex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "field_test_util.h"
#include "filter/error.h"

namespace pelto::filter {
namespace {

// The tables compare whole records as the text that text() gives, so an expected string must match
// it character for character, key order included.
LogObject record(std::string_view json) { return testing::objectFrom(json); }
std::string text(const LogObject& o) { return testing::readable(o); }

// A failed compilation is a non-fatal test failure carrying the engine's message. The helper then
// returns nullptr, so callers must ASSERT_NE on the result before they dereference it.
std::shared_ptr<const Regex> compile(std::string_view pattern) {
  auto r = RegexCompile(pattern);
  EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : nullptr;
}

// Each of the five malformed patterns must fail with kCompileError, and its message must begin
// with the fixed prefix.
TEST(RegexCompileTest, SyntaxErrorsAreCompileErrorsWithTheEngineText) {
  for (std::string_view bad : {"(abc", "a)", "[z-a]", "x**", "\\8"}) {
    auto r = RegexCompile(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), ErrorCode::kCompileError) << bad;
    EXPECT_TRUE(r.error().message().starts_with("compilation error: ")) << r.error().message();
    // The message must be longer than the prefix alone, which proves the engine's own text was
    // appended and is not empty.
    EXPECT_GT(r.error().message().size(), std::string_view("compilation error: ").size());
  }
  // Only the unbalanced parenthesis is checked for a particular engine text, "missing )".
  auto unbalanced = RegexCompile("(abc");
  EXPECT_NE(unbalanced.error().message().find("missing )"), std::string::npos)
      << unbalanced.error().message();
}

// The three error kinds have fixed texts and pairwise different codes. KeyNotFound must also
// differ from the catch-all kOther.
TEST(RegexCompileTest, KindsAreDistinctAndTextsFixed) {
  EXPECT_EQ(KeyNotFound().message(), "key not found in map");
  EXPECT_EQ(NoMatchFoundError().message(), "regex does not match anything");
  EXPECT_EQ(CompileError("x").message(), "compilation error: x");
  EXPECT_NE(KeyNotFound().code(), NoMatchFoundError().code());
  EXPECT_NE(KeyNotFound().code(), CompileError("x").code());
  EXPECT_NE(NoMatchFoundError().code(), CompileError("x").code());
  EXPECT_NE(KeyNotFound().code(), ErrorCode::kOther);
}

TEST(RegexCompileTest, GroupsAreCountedAndNamed) {
  auto re = compile(R"((?P<user>\w+)@((?P<host>\w+))(?:x))");
  // Three groups are counted: the named user, the unnamed group around host, and host itself.
  // "(?:x)" is non-capturing, so it adds nothing.
  EXPECT_EQ(re->groupCount(), 3);
  // pattern() gives back the source text unchanged.
  EXPECT_EQ(re->pattern(), R"((?P<user>\w+)@((?P<host>\w+))(?:x))");
}

struct GrepCase {
  std::string pattern;
  std::string text;
  bool matches;
};

TEST(RegexGrepTest, UnanchoredSearchWithTheConfiguredSyntax) {
  // The rows show that a search is unanchored. "^" and "$" match only at the ends of the text
  // unless (?m) is set, and "." skips line feeds unless (?s) is set. Matching is case-sensitive
  // unless (?i) is set, and it works on UTF-8 characters: "^.{4}$" matches "café" because "é"
  // counts as one character, not two bytes. Invalid bytes never make a match fail with an error.
  const std::vector<GrepCase> cases = {
      {"or", "an error occurred", true},
      {"^error", "an error", false},
      {"error$", "an error\n", false},  // "$" is the end of the text only
      {"(?m)error$", "an error\nnext", true},
      {"^b", "a\nb", false},
      {"(?m)^b", "a\nb", true},
      {"a.b", "a\nb", false},     // "." skips line feeds...
      {"(?s)a.b", "a\nb", true},  // ...unless told otherwise
      {"(?i)ERROR", "an error", true},
      {"ERROR", "an error", false},
      {R"(\d{3})", "code 404", true},
      {R"(\bor\b)", "error", false},
      {"", "", true},
      {"x", "", false},
      {"café", "un café noir", true},
      {"caf.", "un café noir", true},  // "." is one whole character
      {"^.{4}$", "café", true},
      {R"(\p{Greek}+)", "alpha αβγ", true},
      // Invalid UTF-8: no failure; an invalid byte is matched only by \C.
      {"a.b",
       "a\xff"
       "b",
       false},
      {"a[^,]b",
       "a\xff"
       "b",
       false},
      {R"(a\Cb)",
       "a\xff"
       "b",
       true},
      {"b", "\xff\xfe b", true},
      {"^a", "a\xff", true},
      {"é", "\xc3 \xc3\xa9", true},
  };
  // Each row compiles its own pattern. If compilation fails, the ASSERT stops the test at that
  // row, because compile() returned nullptr.
  for (const GrepCase& c : cases) {
    auto re = compile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->GrepString(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(RegexGrepTest, GrepMapLooksAtOneTopLevelKey) {
  // The pattern is anchored at the start, so a value matches only if its text begins with "4".
  auto re = compile("^4");
  // The record mixes a number, a nested object, a string, a null, a bool and a list. It also holds
  // a literal key "a.status" whose value does not start with "4".
  const LogObject r = record(R"({"status":404,"a":{"status":"4"},"s":"404","n":null,"ok":true,)"
                             R"("list":[4],"a.status":"x"})");
  // Each row gives a key, whether "^4" should match that key's value, and which error kind GrepMap
  // must report.
  struct {
    std::string key;
    bool matches;
    ErrorCode kind;  // kNone: no error
  } const cases[] = {
      {"s", true, ErrorCode::kNone},
      {"status", true, ErrorCode::kNone},     // a number is matched as its text
      {"a.status", false, ErrorCode::kNone},  // the key is literal, no path
      {"missing", false, ErrorCode::kKeyNotFound},
      {"n", false, ErrorCode::kKeyNotFound},  // null counts as no value
      {"ok", false, ErrorCode::kNone},
      {"list", false, ErrorCode::kNone},  // "[4]"
  };
  // A missing key and a null value both give kKeyNotFound with matches false. Every other row must
  // report kNone.
  for (const auto& c : cases) {
    GrepOutcome o = re->GrepMap(r, c.key);
    EXPECT_EQ(o.matches, c.matches) << c.key;
    EXPECT_EQ(o.error.code(), c.kind) << c.key;
  }
  // Values that are not strings are matched against their compact JSON text: the list as "[4]",
  // the bool as "true" and the object as {"status":"4"} with no spaces. That is why "^4" fails on
  // the list.
  EXPECT_TRUE(compile(R"(^\[4\]$)")->GrepMap(r, "list").matches);
  EXPECT_TRUE(compile("^true$")->GrepMap(r, "ok").matches);
  EXPECT_TRUE(compile(R"(^\{"status":"4"\}$)")->GrepMap(r, "a").matches);
}

TEST(RegexGrepTest, OtherValueKindsAreMatchedAsTheirText) {
  // The values are set directly as typed Values, so that every numeric and time kind is covered.
  LogObject r;
  r.set("i", Value(std::int64_t{-12}));
  // The largest unsigned 64-bit value must appear as all of its digits, with no wrap to a negative
  // number and no rounding.
  r.set("u", Value(std::uint64_t{18446744073709551615u}));
  r.set("d", Value(0.5));
  // The time is matched as its date-time text with its offset: the pattern expects "+01:00" for
  // the 3600 given here. The "+" is escaped because it is a quantifier in a pattern.
  r.set("t", Value(TimePoint{1706548152000000000, 3600}));
  r.set("nan", Value(std::nan("")));
  const struct {
    std::string key, pattern;
  } cases[] = {
      {"i", "^-12$"},   {"u", "^18446744073709551615$"},
      {"d", "^0.5$"},   {"t", "^2024-01-29T18:09:12\\+01:00$"},
      {"nan", "^NaN$"},
  };
  // Every pattern is anchored at both ends, so the value's whole text must equal the expected
  // form.
  for (const auto& c : cases) {
    EXPECT_TRUE(compile(c.pattern)->GrepMap(r, c.key).matches) << c.key;
  }
}

struct GroupsCase {
  std::string name;
  std::string pattern;
  std::string in;
  std::string key;
  // When false, every field other than the source and the parsed ones is dropped.
  bool reserveData;
  // When true, the source field stays in the record next to the parsed fields.
  bool maintainKeyField;
  // When true, the named groups of the first match become fields. When false, each match's first
  // two groups become a key/value pair.
  bool named;
  std::string out;
  ErrorCode kind;  // kNone: no error
};

TEST(RegexGroupsTest, Table) {
  // The named mode gives "" for a group that took no part in the match. A group named like the
  // source field goes away with the source, or replaces it when the source is kept. No match adds
  // parser_status "failed" and returns kNoMatchFound; a missing or null key leaves the record as
  // it was and returns kKeyNotFound. Pairs are trimmed of Unicode white space, and later pairs
  // overwrite earlier ones. A pattern without exactly two groups sets nothing. In "(\w*)=?(\w*)"
  // on "ab", the first match takes "ab" as the key, and no empty match follows it at the end.
  const std::vector<GroupsCase> cases = {
      {"named groups from the first match only", R"((?P<user>\w+) on (?P<host>\w+))",
       R"({"m":"bob on pc1, alice on pc2","x":1})", "m", true, false, true,
       R"({"host":"pc1","user":"bob","x":1})", ErrorCode::kNone},
      {"source kept", R"((?P<user>\w+) on (?P<host>\w+))", R"({"m":"bob on pc1","x":1})", "m", true,
       true, true, R"({"host":"pc1","m":"bob on pc1","user":"bob","x":1})", ErrorCode::kNone},
      {"reserve data false keeps only the source and the parsed fields",
       R"((?P<user>\w+) on (?P<host>\w+))", R"({"m":"bob on pc1","x":1,"y":{"z":2}})", "m", false,
       true, true, R"({"host":"pc1","m":"bob on pc1","user":"bob"})", ErrorCode::kNone},
      {"reserve data false, source dropped", R"((?P<user>\w+))", R"({"m":"bob","x":1})", "m", false,
       false, true, R"({"user":"bob"})", ErrorCode::kNone},
      {"group without part gives empty text", R"((?P<a>x)|(?P<b>y))", R"({"m":"y"})", "m", true,
       false, true, R"({"a":"","b":"y"})", ErrorCode::kNone},
      {"unnamed groups skipped", R"((\w+)-(?P<b>\w+))", R"({"m":"p-q"})", "m", true, false, true,
       R"({"b":"q"})", ErrorCode::kNone},
      {"parsed field replaces an existing one", R"((?P<x>\d+))", R"({"m":"7","x":"old"})", "m",
       true, false, true, R"({"x":"7"})", ErrorCode::kNone},
      {"leftmost-first alternation", R"((?P<w>a|ab)(?P<r>.*))", R"({"m":"abc"})", "m", true, false,
       true, R"({"r":"bc","w":"a"})", ErrorCode::kNone},
      {"unicode text", R"((?P<who>\pL+) à (?P<where>\pL+))", R"({"m":"José à Zürich"})", "m", true,
       false, true, R"({"where":"Zürich","who":"José"})", ErrorCode::kNone},
      {"a group named as the source field goes with the source", R"((?P<m>\w+))", R"({"m":"v"})",
       "m", true, false, true, R"({})", ErrorCode::kNone},
      {"a group named as the source field replaces it when the source is kept",
       R"((?P<m>\w+) (?P<a>\w+))", R"({"m":"v w","x":1})", "m", true, true, true,
       R"({"a":"w","m":"v","x":1})", ErrorCode::kNone},
      {"groups far apart in a long text", R"((?P<head>^.{3}).*(?P<tail>.{3})$)",
       R"({"m":"abc)" + std::string(400, '-') + R"(xyz"})", "m", false, false, true,
       R"({"head":"abc","tail":"xyz"})", ErrorCode::kNone},
      {"the empty key is a key like any other", R"((?P<a>\w))", R"({"":"q","z":0})", "", true,
       false, true, R"({"a":"q","z":0})", ErrorCode::kNone},
      {"a number is parsed from its text", R"((?P<int>\d+)\.(?P<frac>\d+))", R"({"m":3.25})", "m",
       true, true, true, R"({"frac":"25","int":"3","m":3.25})", ErrorCode::kNone},
      {"no match marks the record and changes nothing else", R"((?P<a>\d+))",
       R"({"m":"abc","x":1})", "m", false, false, true,
       R"({"m":"abc","parser_status":"failed","x":1})", ErrorCode::kNoMatchFound},
      {"missing key leaves the record alone", R"((?P<a>\d+))", R"({"x":1})", "m", false, false,
       true, R"({"x":1})", ErrorCode::kKeyNotFound},
      {"null key counts as missing", R"((?P<a>\d+))", R"({"m":null})", "m", false, false, true,
       R"({"m":null})", ErrorCode::kKeyNotFound},

      {"pairs from every match", R"((\w+)=(\w*))", R"({"m":"a=1 b= c=3","x":0})", "m", true, false,
       false, R"({"a":"1","b":"","c":"3","x":0})", ErrorCode::kNone},
      {"pairs trimmed of unicode white space", R"(([^=;]+)=([^;]*))",
       "{\"m\":\" a = 1 ;\\u00a0b\\u2003=\\u3000two\\t;\\u0085c=\\n\"}", "m", true, false, false,
       R"({"a":"1","b":"two","c":""})", ErrorCode::kNone},
      {"a later pair replaces an earlier one", R"((\w+)=(\w+))", R"({"m":"a=1 a=2"})", "m", true,
       true, false, R"({"a":"2","m":"a=1 a=2"})", ErrorCode::kNone},
      {"one group sets nothing but reserve data still applies", R"((\w+)=)", R"({"m":"a=1","x":0})",
       "m", false, false, false, R"({})", ErrorCode::kNone},
      {"one group, source kept", R"((\w+)=)", R"({"m":"a=1","x":0})", "m", true, true, false,
       R"({"m":"a=1","x":0})", ErrorCode::kNone},
      {"three groups set nothing", R"((\w)(=)(\w))", R"({"m":"a=1","x":0})", "m", true, false,
       false, R"({"x":0})", ErrorCode::kNone},
      {"pairs with reserve data false and source kept", R"((\w+):(\w+))", R"({"m":"k:v","x":0})",
       "m", false, true, false, R"({"k":"v","m":"k:v"})", ErrorCode::kNone},
      {"pair with an empty key", R"((\w*)=(\w+))", R"({"m":"=v"})", "m", true, false, false,
       R"({"":"v"})", ErrorCode::kNone},
      {"pairs: no match", R"((\w+)=(\w+))", R"({"m":"none"})", "m", true, false, false,
       R"({"m":"none","parser_status":"failed"})", ErrorCode::kNoMatchFound},
      {"pairs: empty matches do not repeat", R"((\w*)=?(\w*))", R"({"m":"ab"})", "m", true, false,
       false, R"({"ab":""})", ErrorCode::kNone},
  };
  for (const GroupsCase& c : cases) {
    // The case name labels every failure that happens inside this iteration.
    SCOPED_TRACE(c.name);
    auto re = compile(c.pattern);
    ASSERT_NE(re, nullptr);
    LogObject r = record(c.in);
    // The record is checked even when an error is returned, because the no-match rows expect the
    // status field to have been added.
    Error e = re->Groups(r, c.key, c.reserveData, c.maintainKeyField, c.named);
    EXPECT_EQ(e.code(), c.kind) << e.message();
    EXPECT_EQ(text(r), c.out);
  }
}

struct ReplaceCase {
  std::string pattern;
  std::string replacement;
  std::string in;
  std::string out;
};

TEST(RegexReplaceTest, ReplacementTemplate) {
  // Template names follow "$" or sit inside "${...}". A name is the longest run of letters, digits
  // and underscores, non-ASCII letters included, so "$1x" refers to the group "1x". A name made
  // only of digits is a group number, but "01" is treated as a name. An unknown group gives empty
  // text, and "$$" gives "$". Any "$" that does not start a complete reference stays as it is. An
  // empty match never directly follows a match: "a*" on "baaac" gives X before "b", X for "aaa",
  // none at position 4, and X at the end.
  const std::vector<ReplaceCase> cases = {
      {R"((\d+))", "<$1>", "a1b22", "a<1>b<22>"},
      {R"((\d+))", "<${1}>", "a1b22", "a<1>b<22>"},
      {R"((\d+))", "$1x", "a1", "a"},  // names the group "1x", which does not exist
      {R"((\d+))", "${1}x", "a1", "a1x"},
      {R"((\d+))", "$0$0", "a1", "a11"},
      {R"((?P<num>\d+))", "[$num]", "a1", "a[1]"},
      {R"((?P<num>\d+))", "[${num}s]", "a1", "a[1s]"},
      {R"((?P<num>\d+))", "[$nums]", "a1", "a[]"},  // longest run: "nums"
      {R"((?P<num>\d+))", "[$num.x]", "a1", "a[1.x]"},
      {R"((?P<num>\d+))", "[$num-$1]", "a1", "a[1-1]"},
      {R"((?P<num_2>\d+))", "[$num_2]", "a1", "a[1]"},
      {R"((\d))", "$$1", "a1", "a$1"},
      {R"((\d))", "$$$1", "a1", "a$1"},
      {R"((\d))", "$9", "a1", "a"},          // no such group
      {R"((\d))", "$01", "a1", "a"},         // "01" is a name, not a number
      {R"((\d))", "$é", "a1", "a"},          // letters beyond ASCII make names too
      {R"((\d))", R"(\1)", "a1", R"(a\1)"},  // no backslash forms
      {R"((\d))", "$", "a1", "a$"},          // a "$" that starts nothing stays
      {R"((\d))", "${1", "a1", "a${1"},
      {R"((\d))", "${}", "a1", "a${}"},
      {R"((\d))", "${-}", "a1", "a${-}"},
      {R"((\d))", "$-", "a1", "a$-"},
      {R"((a)|(b))", "[$1|$2]", "ab", "[a|][|b]"},  // a group without part is empty
      {"x", "y", "abc", "abc"},
      {"a*", "X", "baaac", "XbXcX"},  // no empty match right after a match
      {"", "-", "abc", "-a-b-c-"},
      {"", "-", "", "-"},
      {"x*", "-", "é", "-é-"},  // empty matches step over whole characters
      {"x*", "-", "\xff\xfe", "-\xff-\xfe-"},
      {"(?i)É", "e", "cafÉ café", "cafe cafe"},
      {R"(\s+)", " ", "a \t\n b", "a b"},
      {"^", ">", "a\nb", ">a\nb"},
      {"(?m)^", ">", "a\nb", ">a\n>b"},
      {"b|", "X", "abc", "XaXcX"},
  };
  for (const ReplaceCase& c : cases) {
    auto re = compile(c.pattern);
    ASSERT_NE(re, nullptr);
    // replaceAllText returns the new text and touches no record.
    EXPECT_EQ(re->replaceAllText(c.in, c.replacement), c.out)
        << c.pattern << " / " << c.replacement << " on " << c.in;
  }
}

TEST(RegexReplaceTest, RecordField) {
  // A changed field is written back, and a number becomes text only when it changed. When the
  // result equals the old text, the record gets parser_status "nothing replaced" and
  // kNoMatchFound: "$1" on "a1" rewrites "1" as "1", so it counts as unchanged. A missing or null
  // key leaves the record alone and returns kKeyNotFound.
  const struct {
    std::string name, pattern, replacement, in, key, out;
    ErrorCode kind;  // kNone: no error
  } cases[] = {
      {"replaced", R"((\d+))", "<$1>", R"({"m":"a1b22","x":1})", "m", R"({"m":"a<1>b<22>","x":1})",
       ErrorCode::kNone},
      {"same text back is nothing replaced", R"((\d+))", "$1", R"({"m":"a1"})", "m",
       R"({"m":"a1","parser_status":"nothing replaced"})", ErrorCode::kNoMatchFound},
      {"no match", "z", "y", R"({"m":"a1"})", "m",
       R"({"m":"a1","parser_status":"nothing replaced"})", ErrorCode::kNoMatchFound},
      {"missing key", "a", "b", R"({"x":"a"})", "m", R"({"x":"a"})", ErrorCode::kKeyNotFound},
      {"null counts as missing", "a", "b", R"({"m":null})", "m", R"({"m":null})",
       ErrorCode::kKeyNotFound},
      {"a number becomes text when changed", R"(\.)", ",", R"({"m":2.5})", "m", R"({"m":"2,5"})",
       ErrorCode::kNone},
      {"a number stays a number when nothing changed", "x", "y", R"({"m":2.5})", "m",
       R"({"m":2.5,"parser_status":"nothing replaced"})", ErrorCode::kNoMatchFound},
      {"key used literally", "a", "b", R"({"p":{"q":"a"},"p.q":"a"})", "p.q",
       R"({"p":{"q":"a"},"p.q":"b"})", ErrorCode::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogObject r = record(c.in);
    // Each row starts from a fresh record, and both the error code and the resulting record are
    // checked.
    Error e = compile(c.pattern)->ReplaceAll(r, c.key, c.replacement);
    EXPECT_EQ(e.code(), c.kind) << e.message();
    EXPECT_EQ(text(r), c.out);
  }
}

}  // namespace
}  // namespace pelto::filter
