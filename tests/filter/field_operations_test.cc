/*
 * Tests for the record-editing filter operations, driven by tables. Each row holds an input record
 * and a filter as JSON text, plus a layout mode and an override flag. expectCases applies the
 * operation to the parsed record and compares its encoding with the encoding of the expected
 * record. The cases show three modes: "indent" walks dot-separated paths into nested objects,
 * "inline" uses only the last path segment as a top-level name, and "inline." uses the whole
 * dotted key as one top-level name. One test builds Value objects directly, because JSON text
 * cannot express those kinds.
 */
#include "filter/field_operations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "field_test_util.h"

namespace pelto::filter {
namespace {

using testing::encoded;
using testing::filterFrom;
using testing::objectFrom;

using Operation = void (*)(LogObject&, const Filter&, std::string_view, bool);

// Names for the override argument, so each table row reads as kOverride or kKeep instead of a bare
// true or false.
constexpr bool kOverride = true;
constexpr bool kKeep = false;

// One table row. in, filter and want are JSON text that objectFrom and filterFrom parse. name and
// mode appear in the failure message, so a failing row can be found.
struct Case {
  const char* name;
  // Passed to the operation unchanged. The cases show that any mode other than "indent", "inline"
  // and "inline." is still accepted, and an operation either treats it like one of these or leaves
  // the record alone.
  const char* mode;
  // When true, a taken name is replaced instead of getting a numbered suffix. A non-object value
  // on a nested path is also replaced by an object instead of blocking the change.
  bool override;
  const char* in;
  const char* filter;
  const char* want;
};

// Each row gets a freshly parsed record, so one row's edits never reach the next. EXPECT_EQ lets
// every row run even after an earlier one fails.
void expectCases(Operation operation, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    LogObject record = objectFrom(c.in);
    const Filter filter = filterFrom(c.filter);
    // The operation changes the record in place and returns nothing, so its result is read back
    // from record itself.
    operation(record, filter, c.mode, c.override);
    // Both sides go through the same encoder, so the test checks the content of the whole record
    // rather than one field.
    EXPECT_EQ(encoded(record), encoded(objectFrom(c.want)))
        << c.name << " (mode " << c.mode << (c.override ? ", override" : "") << ")";
  }
}

// Without override, a taken name gets the first free numeric suffix: with host and host_1 taken,
// the value lands in host_2. A null member counts as free, and a null on the path becomes an
// object. A string or list on the path leaves the record unchanged unless override replaces it.
TEST(AddFieldTest, NestedLayout) {
  // Empty segments are real names: "a..b" creates a member named "" between a and b, and a path
  // ending in a dot sets the member named "".
  const std::vector<Case> cases = {
      {"new member beside others", "indent", kKeep, R"({"a":{"x":1}})",
       R"({"key":"a.b.c","value":"v"})", R"({"a":{"x":1,"b":{"c":"v"}}})"},
      {"taken name takes the next free suffix", "indent", kKeep, R"({"host":"a","host_1":"b"})",
       R"({"key":"host","value":"c"})", R"({"host":"a","host_1":"b","host_2":"c"})"},
      {"null counts as free", "indent", kKeep, R"({"host":null})", R"({"key":"host","value":"c"})",
       R"({"host":"c"})"},
      {"null suffix counts as free", "indent", kKeep, R"({"host":"a","host_1":null,"host_2":"b"})",
       R"({"key":"host","value":"c"})", R"({"host":"a","host_1":"c","host_2":"b"})"},
      {"free name inside a nested object", "indent", kKeep, R"({"a":{"b":1}})",
       R"({"key":"a.b","value":2})", R"({"a":{"b":1,"b_1":2}})"},
      {"override replaces", "indent", kOverride, R"({"host":"a","host_1":"b"})",
       R"({"key":"host","value":"c"})", R"({"host":"c","host_1":"b"})"},
      {"override replaces text on the way", "indent", kOverride, R"({"a":"text"})",
       R"({"key":"a.b","value":"v"})", R"({"a":{"b":"v"}})"},
      {"override replaces a list on the way", "indent", kOverride, R"({"a":[1]})",
       R"({"key":"a.b","value":"v"})", R"({"a":{"b":"v"}})"},
      {"text on the way is kept without override", "indent", kKeep, R"({"a":"text"})",
       R"({"key":"a.b","value":"v"})", R"({"a":"text"})"},
      {"null on the way becomes an object", "indent", kKeep, R"({"a":null})",
       R"({"key":"a.b","value":"v"})", R"({"a":{"b":"v"}})"},
      {"empty segment in the middle", "indent", kKeep, R"({})", R"({"key":"a..b","value":"v"})",
       R"({"a":{"":{"b":"v"}}})"},
      {"path ending in a dot sets the empty name", "indent", kKeep, R"({"a":{"":1}})",
       R"({"key":"a.","value":"v"})", R"({"a":{"":"v"}})"},
      {"empty key", "indent", kKeep, R"({"b":1})", R"({"key":"","value":"v"})",
       R"({"":"v","b":1})"},
      {"unicode key and value", "indent", kKeep, R"({"città":"Roma"})",
       R"({"key":"città","value":"Zürich 東京 🚀"})",
       R"({"città":"Roma","città_1":"Zürich 東京 🚀"})"},
      {"object value is copied whole", "indent", kKeep, R"({})",
       R"({"key":"k","value":{"n":[1,true,null,{"m":"<&>"}]}})",
       R"({"k":{"n":[1,true,null,{"m":"<&>"}]}})"},
      {"absent value adds null", "indent", kKeep, R"({})", R"({"key":"k"})", R"({"k":null})"},
  };
  expectCases(addField, cases);
}

// "inline" keeps only the last segment, so "a.b" writes top-level b. "inline." writes the literal
// key "a.b" beside any nested a. Any other mode, including "Indent" which differs only in case,
// addresses like "inline.".
TEST(AddFieldTest, FlatLayouts) {
  const std::vector<Case> cases = {
      {"leaf flat sets the last segment", "inline", kKeep, R"({"x":1})",
       R"({"key":"a.b","value":"v"})", R"({"b":"v","x":1})"},
      {"leaf flat free name", "inline", kKeep, R"({"b":1})", R"({"key":"a.b","value":"v"})",
       R"({"b":1,"b_1":"v"})"},
      {"leaf flat override", "inline", kOverride, R"({"b":1})", R"({"key":"a.b","value":"v"})",
       R"({"b":"v"})"},
      {"leaf flat path ending in a dot", "inline", kKeep, R"({})", R"({"key":"a.","value":"v"})",
       R"({"":"v"})"},
      {"dotted flat sets the whole path", "inline.", kKeep, R"({"a":{"b":1}})",
       R"({"key":"a.b","value":"v"})", R"({"a":{"b":1},"a.b":"v"})"},
      {"dotted flat free name", "inline.", kKeep, R"({"a.b":1})", R"({"key":"a.b","value":"v"})",
       R"({"a.b":1,"a.b_1":"v"})"},
      {"any other mode addresses like dotted flat", "flat", kKeep, R"({})",
       R"({"key":"a.b","value":"v"})", R"({"a.b":"v"})"},
      {"mode is compared exactly", "Indent", kKeep, R"({})", R"({"key":"a.b","value":"v"})",
       R"({"a.b":"v"})"},
      {"empty key takes a free name too", "inline.", kKeep, R"({"":1})",
       R"({"key":"","value":"v"})", R"({"":1,"_1":"v"})"},
  };
  expectCases(addField, cases);
}

// Entries in "values" run in order, and each one sees the record as the earlier entries left it.
// Two entries for a therefore give a and a_1, or with override only the second value. Nested
// entries share the parent object the first entry created.
TEST(AddFieldsTest, EntriesInOrder) {
  const std::vector<Case> cases = {
      {"each entry sees the ones before", "indent", kKeep, R"({})",
       R"({"values":[{"key":"a","value":1},{"key":"a","value":2}]})", R"({"a":1,"a_1":2})"},
      {"with override the last wins", "indent", kOverride, R"({"a":0})",
       R"({"values":[{"key":"a","value":1},{"key":"a","value":2}]})", R"({"a":2})"},
      {"nested entries share their parent", "indent", kKeep, R"({})",
       R"({"values":[{"key":"x.y","value":1},{"key":"x.z","value":"2"}]})",
       R"({"x":{"y":1,"z":"2"}})"},
      {"flat layout", "inline", kKeep, R"({})",
       R"({"values":[{"key":"x.y","value":1},{"key":"z","value":2}]})", R"({"y":1,"z":2})"},
      {"no entries", "indent", kKeep, R"({"a":1})", R"({"values":[]})", R"({"a":1})"},
  };
  expectCases(addFields, cases);
}

// Each key in "keys" whose value is present and non-null fills the next "{}". An absent or null
// key uses up no placeholder, and any "{}" left over stay as text. Trace for "{} and {}" with
// a="{}" and b="B": a puts "{}" in the first slot, then b fills that inserted pair, giving "B and
// {}".
TEST(AddFieldByLogTest, Placeholders) {
  const std::vector<Case> cases = {
      {"absent key consumes no placeholder", "indent", kKeep, R"({"User":"bob"})",
       R"({"key":"msg","value":"user {} on {}","keys":["User","Computer"]})",
       R"({"User":"bob","msg":"user bob on {}"})"},
      {"fewer placeholders than keys", "indent", kKeep, R"({"a":"A","b":"B"})",
       R"({"key":"m","value":"<{}>","keys":["a","b"]})", R"({"a":"A","b":"B","m":"<A>"})"},
      {"more placeholders than keys", "indent", kKeep, R"({"a":"A"})",
       R"({"key":"m","value":"{}-{}-{}","keys":["a"]})", R"({"a":"A","m":"A-{}-{}"})"},
      {"null consumes no placeholder", "indent", kKeep, R"({"a":null,"b":"B"})",
       R"({"key":"m","value":"{}|{}","keys":["a","b"]})", R"({"a":null,"b":"B","m":"B|{}"})"},
      {"inserted braces are filled next", "indent", kKeep, R"({"a":"{}","b":"B"})",
       R"({"key":"m","value":"{} and {}","keys":["a","b"]})",
       R"({"a":"{}","b":"B","m":"B and {}"})"},
      {"same key twice", "indent", kKeep, R"({"a":"A"})",
       R"({"key":"m","value":"{}{}","keys":["a","a"]})", R"({"a":"A","m":"AA"})"},
      {"no keys leaves the template", "indent", kKeep, R"({})",
       R"({"key":"m","value":"x{}","keys":[]})", R"({"m":"x{}"})"},
      {"unicode text is inserted as it is", "indent", kKeep, R"({"u":"José <東京> & \"q\""})",
       R"({"key":"m","value":"« {} »","keys":["u"]})",
       R"({"u":"José <東京> & \"q\"","m":"« José <東京> & \"q\" »"})"},
      {"empty text is inserted", "indent", kKeep, R"({"e":""})",
       R"({"key":"m","value":"[{}]","keys":["e"]})", R"({"e":"","m":"[]"})"},
  };
  expectCases(addFieldByLog, cases);
}

TEST(AddFieldByLogTest, ValuesAsJsonText) {
  const std::vector<Case> cases = {
      {"list", "indent", kKeep, R"({"l":[1,2]})", R"({"key":"m","value":"v={}","keys":["l"]})",
       R"({"l":[1,2],"m":"v=[1,2]"})"},
      {"empty object gives nothing", "indent", kKeep, R"({"o":{}})",
       R"({"key":"m","value":"[{}]","keys":["o"]})", R"({"o":{},"m":"[]"})"},
      {"object with keys sorted and html escaped", "indent", kKeep, R"({"o":{"z":"<&>","a":1}})",
       R"({"key":"m","value":"{}","keys":["o"]})",
       R"({"o":{"a":1,"z":"<&>"},"m":"{\"a\":1,\"z\":\"\\u003c\\u0026\\u003e\"}"})"},
      {"numbers and booleans", "indent", kKeep, R"({"n":1.5,"i":3,"t":false})",
       R"({"key":"m","value":"{} {} {}","keys":["n","i","t"]})",
       R"({"i":3,"n":1.5,"t":false,"m":"1.5 3 false"})"},
      {"empty list", "indent", kKeep, R"({"l":[]})", R"({"key":"m","value":"{}","keys":["l"]})",
       R"({"l":[],"m":"[]"})"},
  };
  expectCases(addFieldByLog, cases);
}

// With override and the key also listed in keys, the template is stored before the keys are read.
// msg then yields "[{}]", and inserting that into "[{}]" gives "[[{}]]". Without override the old
// value is read and the result goes to msg_1. The flat modes resolve both the target and the keys
// the same way add does.
TEST(AddFieldByLogTest, PathsAndNames) {
  const std::vector<Case> cases = {
      {"taken name without override", "indent", kKeep, R"({"msg":"old"})",
       R"({"key":"msg","value":"[{}]","keys":["msg"]})", R"({"msg":"old","msg_1":"[old]"})"},
      {"override: the template reads itself", "indent", kOverride, R"({"msg":"old"})",
       R"({"key":"msg","value":"[{}]","keys":["msg"]})", R"({"msg":"[[{}]]"})"},
      {"nested paths", "indent", kKeep, R"({"ev":{"user":"bob"}})",
       R"({"key":"out.text","value":"by {}","keys":["ev.user"]})",
       R"({"ev":{"user":"bob"},"out":{"text":"by bob"}})"},
      {"nested key path created through null", "indent", kKeep, R"({"a":null,"u":"x"})",
       R"({"key":"a.b","value":"{}","keys":["u"]})", R"({"a":{"b":"x"},"u":"x"})"},
      {"text on the way is kept without override", "indent", kKeep, R"({"a":"t","u":"x"})",
       R"({"key":"a.b","value":"{}","keys":["u"]})", R"({"a":"t","u":"x"})"},
      {"text on the way replaced with override", "indent", kOverride, R"({"a":"t","u":"x"})",
       R"({"key":"a.b","value":"{}","keys":["u"]})", R"({"a":{"b":"x"},"u":"x"})"},
      {"leaf flat uses last segments", "inline", kKeep, R"({"user":"bob"})",
       R"({"key":"out.text","value":"by {}","keys":["ev.user"]})",
       R"({"text":"by bob","user":"bob"})"},
      {"dotted flat uses whole paths", "inline.", kKeep, R"({"ev.user":"bob","user":"no"})",
       R"({"key":"out.text","value":"by {}","keys":["ev.user"]})",
       R"({"ev.user":"bob","out.text":"by bob","user":"no"})"},
      {"empty key", "inline.", kKeep, R"({"":"e"})", R"({"key":"m","value":"<{}>","keys":[""]})",
       R"({"":"e","m":"<e>"})"},
  };
  expectCases(addFieldByLog, cases);
}

// A template that is not a string becomes its JSON text as soon as some key has a value, even with
// no placeholder to fill: 7 becomes "7". When no key has a value, the original value is stored
// unchanged.
TEST(AddFieldByLogTest, TemplateThatIsNotText) {
  const std::vector<Case> cases = {
      {"printed as JSON before the first insertion", "indent", kKeep, R"({"u":"bob"})",
       R"({"key":"m","value":{"who":"{}"},"keys":["u"]})",
       R"({"u":"bob","m":"{\"who\":\"bob\"}"})"},
      {"kept as it is when nothing is inserted", "indent", kKeep, R"({})",
       R"({"key":"m","value":{"who":"{}"},"keys":["u"]})", R"({"m":{"who":"{}"}})"},
      {"a number becomes its text", "indent", kKeep, R"({"u":"bob"})",
       R"({"key":"m","value":7,"keys":["u"]})", R"({"u":"bob","m":"7"})"},
  };
  expectCases(addFieldByLog, cases);
}

// Values that JSON text cannot carry into a record: event-log integers and
// times, invalid UTF-8, non-finite numbers.
TEST(AddFieldByLogTest, InsertTextPerValueKind) {
  // The bytes the cases expect in place of invalid UTF-8, but only inside a list, where the value
  // is printed as JSON. Top-level text is inserted byte for byte.
  const std::string replacement = "\xef\xbf\xbd";
  // Holds a Value built directly, because integers of full 64-bit range, time points, invalid
  // UTF-8 and NaN cannot be written as JSON text for objectFrom.
  struct KindCase {
    const char* name;
    Value value;
    std::string want;
  };
  // The time point's second field, 7200, shows up as the +02:00 offset in the expected text. NaN
  // counts as absent, so its placeholder stays "{}".
  const std::vector<KindCase> cases = {
      {"signed integer in decimal", Value(std::int64_t{-42}), "<-42>"},
      {"signed integer extreme", Value(std::numeric_limits<std::int64_t>::min()),
       "<-9223372036854775808>"},
      {"unsigned integer", Value(std::numeric_limits<std::uint64_t>::max()),
       "<18446744073709551615>"},
      {"time point as quoted RFC 3339 text", Value(TimePoint{1714558830500000000, 7200}),
       "<\"2024-05-01T12:20:30.5+02:00\">"},
      {"boolean", Value(true), "<true>"},
      {"invalid UTF-8 text is inserted unchanged", Value(std::string("a\xff")), "<a\xff>"},
      {"invalid UTF-8 inside a list is replaced", Value(List{Value(std::string("a\xff"))}),
       "<[\"a" + replacement + "\"]>"},
      {"integer inside a list", Value(List{Value(std::int64_t{5})}), "<[5]>"},
      {"non-finite number counts as absent", Value(std::nan("")), "<{}>"},
  };
  // One filter serves every row: template "<{}>" filled from field v. Each want is therefore the
  // insert text inside angle brackets.
  Filter filter;
  filter.Key = "m";
  filter.Value = Value("<{}>");
  filter.Keys = {"v"};
  for (const KindCase& c : cases) {
    // A new empty record for each row, holding only v, so the m created in one row cannot affect
    // the next.
    LogObject record;
    record.set("v", c.value);
    addFieldByLog(record, filter, "indent", false);
    const Value* made = record.find("m");
    // ASSERT rather than EXPECT, because the next lines dereference made and its string. A failure
    // ends the whole test at that row.
    ASSERT_NE(made, nullptr) << c.name;
    ASSERT_NE(made->asString(), nullptr) << c.name;
    EXPECT_EQ(*made->asString(), c.want) << c.name;
  }
}

// Removing the last member of an object removes that object too, but only one level up: deleting
// x.a.b leaves {"x":{}}. An already empty parent goes even when the leaf is absent. Null or text
// on the path blocks the delete, unless override turns the text into an object that then empties
// and goes. A "" key removes nothing.
TEST(DeleteFieldTest, NestedLayout) {
  // In "a..b" the parent path is "a.", which resolves to nothing. The member b under the
  // empty-named object is still removed, but that emptied object stays.
  const std::vector<Case> cases = {
      {"emptied parent goes", "indent", kKeep, R"({"a":{"b":1},"c":2})", R"({"key":"a.b"})",
       R"({"c":2})"},
      {"only one emptied level goes", "indent", kKeep, R"({"x":{"a":{"b":1}}})",
       R"({"key":"x.a.b"})", R"({"x":{}})"},
      {"parent with other members stays", "indent", kKeep, R"({"a":{"b":1,"c":2}})",
       R"({"key":"a.b"})", R"({"a":{"c":2}})"},
      {"top-level field", "indent", kKeep, R"({"a":1,"b":2})", R"({"key":"a"})", R"({"b":2})"},
      {"last top-level field", "indent", kKeep, R"({"a":1})", R"({"key":"a"})", R"({})"},
      {"absent field in an empty parent: the parent goes", "indent", kKeep, R"({"a":{},"c":1})",
       R"({"key":"a.b"})", R"({"c":1})"},
      {"absent field", "indent", kKeep, R"({"a":{"c":1}})", R"({"key":"a.b"})", R"({"a":{"c":1}})"},
      {"absent parent", "indent", kKeep, R"({"c":1})", R"({"key":"a.b"})", R"({"c":1})"},
      {"null on the way", "indent", kKeep, R"({"a":null})", R"({"key":"a.b"})", R"({"a":null})"},
      {"text on the way without override", "indent", kKeep, R"({"a":"t"})", R"({"key":"a.b"})",
       R"({"a":"t"})"},
      {"text on the way with override becomes an emptied object", "indent", kOverride,
       R"({"a":"t","z":1})", R"({"key":"a.b"})", R"({"z":1})"},
      {"empty segment: the father path ending in a dot resolves to nothing", "indent", kKeep,
       R"({"a":{"":{"b":1}}})", R"({"key":"a..b"})", R"({"a":{"":{}}})"},
      {"empty key addresses nothing", "indent", kKeep, R"({"":1})", R"({"key":""})", R"({"":1})"},
      {"unicode path", "indent", kKeep, R"({"ü":{"é":1},"z":0})", R"({"key":"ü.é"})", R"({"z":0})"},
  };
  expectCases(deleteField, cases);
}

// "inline" removes the top-level field named by the last segment. "inline." removes the field
// whose name is the whole dotted key. A nested object under the first segment is a different field
// and stays, and no parent is removed.
TEST(DeleteFieldTest, FlatLayouts) {
  const std::vector<Case> cases = {
      {"leaf flat removes the last segment", "inline", kKeep, R"({"b":1,"a.b":2})",
       R"({"key":"a.b"})", R"({"a.b":2})"},
      {"dotted flat removes the whole path", "inline.", kKeep, R"({"b":1,"a.b":2})",
       R"({"key":"a.b"})", R"({"b":1})"},
      {"no parent level is removed", "inline.", kKeep, R"({"a.b":1})", R"({"key":"a.b"})", R"({})"},
      {"nested object is one field", "inline.", kKeep, R"({"a":{"b":1}})", R"({"key":"a.b"})",
       R"({"a":{"b":1}})"},
      {"empty key", "inline.", kKeep, R"({"":1,"x":2})", R"({"key":""})", R"({"x":2})"},
  };
  expectCases(deleteField, cases);
}

// Keys are removed in order, and absent ones are skipped. A later key can empty a parent that an
// earlier one left with members, and then that parent goes too, as a.b followed by a.c shows.
TEST(DeleteFieldsTest, EntriesInOrder) {
  const std::vector<Case> cases = {
      {"several, absent ones skipped", "indent", kKeep, R"({"a":1,"b":{"c":2},"d":3})",
       R"({"keys":["a","b.c","zz","q.r"]})", R"({"d":3})"},
      {"a later entry empties the parent", "indent", kKeep, R"({"a":{"b":1,"c":2},"d":0})",
       R"({"keys":["a.b","a.c"]})", R"({"d":0})"},
      {"no entries", "indent", kKeep, R"({"a":1})", R"({"keys":[]})", R"({"a":1})"},
      {"leaf flat", "inline", kKeep, R"({"b":1,"c":2,"d":3})", R"({"keys":["x.b","y.c"]})",
       R"({"d":3})"},
  };
  expectCases(deleteFields, cases);
}

// The result holds only the listed paths. A listed field that is absent is kept as null, but a
// missing parent object on the path yields an empty record. An empty keys list leaves the record
// unchanged. Whole object and member, in either order, keep the whole object. Text kept at a
// blocks the deeper key a.x even with override.
TEST(KeepFieldsTest, NestedLayout) {
  // One source record shared by most rows. expectCases parses it again for each row, so earlier
  // rows do not change it.
  const char* record = R"({"a":{"x":1,"y":2},"b":3,"c":4})";
  const std::vector<Case> cases = {
      {"member and top-level field", "indent", kKeep, record, R"({"keys":["a.x","c"]})",
       R"({"a":{"x":1},"c":4})"},
      {"absent member kept as null", "indent", kKeep, record, R"({"keys":["a.z"]})",
       R"({"a":{"z":null}})"},
      {"two members of one object", "indent", kKeep, record, R"({"keys":["a.x","a.y"]})",
       R"({"a":{"x":1,"y":2}})"},
      {"no keys: unchanged", "indent", kKeep, record, R"({"keys":[]})", record},
      {"absent parent: empty record", "indent", kKeep, record, R"({"keys":["q.x"]})", R"({})"},
      {"whole object, then a member", "indent", kKeep, record, R"({"keys":["a","a.x"]})",
       R"({"a":{"x":1,"y":2}})"},
      {"member, then the whole object", "indent", kKeep, record, R"({"keys":["a.x","a"]})",
       R"({"a":{"x":1,"y":2}})"},
      {"same key twice", "indent", kKeep, record, R"({"keys":["c","c"]})", R"({"c":4})"},
      {"absent top-level field kept as null", "indent", kKeep, record, R"({"keys":["z"]})",
       R"({"z":null})"},
      {"text on the way without override", "indent", kKeep, R"({"a":"t","c":4})",
       R"({"keys":["a.x","c"]})", R"({"c":4})"},
      {"text on the way with override", "indent", kOverride, R"({"a":"t","c":4})",
       R"({"keys":["a.x","c"]})", R"({"a":{"x":null},"c":4})"},
      {"kept text blocks a deeper key", "indent", kOverride, R"({"a":"t"})",
       R"({"keys":["a","a.x"]})", R"({"a":"t"})"},
      {"empty key addresses nothing", "indent", kKeep, R"({"":1,"b":2})", R"({"keys":[""]})",
       R"({})"},
      {"unicode", "indent", kKeep, R"({"città":{"nome":"Roma","cap":1},"x":1})",
       R"({"keys":["città.nome"]})", R"({"città":{"nome":"Roma"}})"},
  };
  expectCases(keepFields, cases);
}

// Keeping in the flat modes still produces nested output: with "inline." the field "a.b" comes
// back as {"a":{"b":1}}. With "inline" the last segment b is looked up and placed at x.b.
TEST(KeepFieldsTest, FlatLayoutsComeOutNested) {
  const std::vector<Case> cases = {
      {"dotted flat", "inline.", kKeep, R"({"a.b":1,"c":2})", R"({"keys":["a.b"]})",
       R"({"a":{"b":1}})"},
      {"leaf flat", "inline", kKeep, R"({"b":1,"c":2})", R"({"keys":["x.b"]})", R"({"x":{"b":1}})"},
      {"absent key kept as null", "inline.", kKeep, R"({"a":1})", R"({"keys":["zz"]})",
       R"({"zz":null})"},
      {"empty key", "inline.", kKeep, R"({"":1,"b":2})", R"({"keys":[""]})", R"({"":1})"},
  };
  expectCases(keepFields, cases);
}

// The object at the path is removed, and its members move to the top of the record, not into the
// parent, replacing fields of the same name. Members nested inside it stay nested. Text, null,
// lists and absent fields are left as they are.
TEST(UnpackFieldTest, NestedLayout) {
  const std::vector<Case> cases = {
      {"members replace top-level fields", "indent", kKeep, R"({"a":{"x":1},"x":0,"y":2})",
       R"({"key":"a"})", R"({"x":1,"y":2})"},
      {"members go to the top, not to the parent", "indent", kKeep,
       R"({"a":{"b":{"x":1},"c":2},"x":0})", R"({"key":"a.b"})", R"({"a":{"c":2},"x":1})"},
      {"member named like the field", "indent", kKeep, R"({"a":{"a":1}})", R"({"key":"a"})",
       R"({"a":1})"},
      {"empty object is removed", "indent", kKeep, R"({"a":{},"b":1})", R"({"key":"a"})",
       R"({"b":1})"},
      {"nested members stay nested", "indent", kKeep, R"({"a":{"m":{"n":1}}})", R"({"key":"a"})",
       R"({"m":{"n":1}})"},
      {"text is left alone", "indent", kKeep, R"({"a":"t"})", R"({"key":"a"})", R"({"a":"t"})"},
      {"null is left alone", "indent", kKeep, R"({"a":null})", R"({"key":"a"})", R"({"a":null})"},
      {"list is left alone", "indent", kKeep, R"({"a":[{"x":1}]})", R"({"key":"a"})",
       R"({"a":[{"x":1}]})"},
      {"absent field", "indent", kKeep, R"({"b":1})", R"({"key":"a"})", R"({"b":1})"},
      {"unicode", "indent", kKeep, R"({"dati":{"città":"Roma"}})", R"({"key":"dati"})",
       R"({"città":"Roma"})"},
  };
  expectCases(unpackField, cases);
}

// Only "inline." renames. In each field name it removes the first occurrence of key plus ".",
// wherever that occurs: "ba.y" becomes "by". The renamed field replaces an existing one, and a new
// name is not cut again. Trace: {"a.a.x":2,"a.x":1} gives "a.x":2 and "x":1. An empty key cuts the
// first dot.
TEST(UnpackFieldTest, FlatLayouts) {
  const std::vector<Case> cases = {
      {"prefix cut wherever it is", "inline.", kKeep, R"({"a.x":1,"ba.y":2,"b":3})",
       R"({"key":"a"})", R"({"x":1,"by":2,"b":3})"},
      {"renamed field replaces", "inline.", kKeep, R"({"a.x":1,"x":0})", R"({"key":"a"})",
       R"({"x":1})"},
      {"only the first occurrence is cut", "inline.", kKeep, R"({"xa.ya.z":1})", R"({"key":"a"})",
       R"({"xya.z":1})"},
      {"a new name is not cut again", "inline.", kKeep, R"({"a.a.x":1})", R"({"key":"a"})",
       R"({"a.x":1})"},
      {"renamed keys meeting renamed keys", "inline.", kKeep, R"({"a.a.x":2,"a.x":1})",
       R"({"key":"a"})", R"({"a.x":2,"x":1})"},
      {"the field itself is no prefix", "inline.", kKeep, R"({"a":1,"a.x":2})", R"({"key":"a"})",
       R"({"a":1,"x":2})"},
      {"nothing to rename", "inline.", kKeep, R"({"b":1})", R"({"key":"a"})", R"({"b":1})"},
      {"dotted key", "inline.", kKeep, R"({"a.b.c":1,"a.bc":2})", R"({"key":"a.b"})",
       R"({"c":1,"a.bc":2})"},
      {"empty key cuts the first dot", "inline.", kKeep, R"({"a.b":1})", R"({"key":""})",
       R"({"ab":1})"},
      {"leaf flat: unchanged", "inline", kKeep, R"({"a.x":1})", R"({"key":"a"})", R"({"a.x":1})"},
      {"other mode: unchanged", "flat", kKeep, R"({"a.x":1})", R"({"key":"a"})", R"({"a.x":1})"},
  };
  expectCases(unpackField, cases);
}

}  // namespace
}  // namespace pelto::filter
