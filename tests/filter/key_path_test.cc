/*
 * Tests the key-path helpers the field steps rely on. getObjByPath turns a dotted key into a
 * parent object and a field name according to the mode; with override on, it may replace values
 * along the way. createObjPath builds missing or null levels. getFatherPath drops the last segment
 * of a nested path. duplicateField picks a free field name. Each table compares the record after
 * the call as well as the result, because the walks may change the record. objectAt turns the
 * expected parent path into a pointer into that same record, so the parents are compared by
 * identity.
 */
#include "filter/key_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "field_test_util.h"

namespace pelto::filter {
namespace {

using testing::encoded;
using testing::objectFrom;

// Follows `path` through objects: "" is the record, "/a/b" the object under
// b in the object under a, "/a/" the one under the empty name in a.
const LogObject* objectAt(const LogObject& record, std::string_view path) {
  // Trace for "/a/": dropping "/" leaves "a/", the slash is at 1, "a" is looked up, and the path
  // becomes "/". Dropping that leaves "", with no slash, so "" is looked up inside a. A missing or
  // non-object segment gives nullptr.
  const LogObject* current = &record;
  while (!path.empty()) {
    path.remove_prefix(1);
    std::size_t slash = path.find('/');
    const Value* value = current->find(path.substr(0, slash));
    if (value == nullptr || value->asObject() == nullptr) return nullptr;
    current = value->asObject();
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return current;
}

TEST(GetObjByPathTest, ParentAndName) {
  struct Case {
    const char* name;
    const char* mode;
    bool override;
    const char* record;
    const char* keyPath;
    std::optional<std::string> parent;  // as objectAt reads it; none: not found
    std::string field;
    const char* recordAfter;  // the walk itself may replace values on the way
  };
  // In "indent", the segments before the last must already be objects. Missing, null or text
  // segments give no result, and so do an empty last segment and an empty path. Override turns an
  // existing non-object, non-null value on the way into {}, but creates nothing that is missing:
  // a:"t" becomes {} and the walk then fails at b. "inline" keeps only the last segment, "inline."
  // and any other mode keep the whole key, and all of these use the record itself as the parent.
  const std::vector<Case> cases = {
      {"top level", "indent", false, R"({"a":1})", "a", "", "a", R"({"a":1})"},
      {"field need not exist", "indent", false, R"({"a":{}})", "a.b", "/a", "b", R"({"a":{}})"},
      {"three levels", "indent", false, R"({"a":{"b":{"c":1}}})", "a.b.c", "/a/b", "c",
       R"({"a":{"b":{"c":1}}})"},
      {"empty segment is a name", "indent", false, R"({"a":{"":{}}})", "a..b", "/a/", "b",
       R"({"a":{"":{}}})"},
      {"leading dot", "indent", false, R"({"":{}})", ".b", "/", "b", R"({"":{}})"},
      {"missing segment", "indent", false, R"({})", "a.b", std::nullopt, "", R"({})"},
      {"null segment", "indent", true, R"({"a":null})", "a.b", std::nullopt, "", R"({"a":null})"},
      {"empty last segment", "indent", false, R"({"a":{}})", "a.", std::nullopt, "", R"({"a":{}})"},
      {"empty path", "indent", false, R"({"":1})", "", std::nullopt, "", R"({"":1})"},
      {"text on the way", "indent", false, R"({"a":"t"})", "a.b", std::nullopt, "", R"({"a":"t"})"},
      {"text on the way, override", "indent", true, R"({"a":"t"})", "a.b.c", std::nullopt, "",
       R"({"a":{}})"},
      {"number on the way, override", "indent", true, R"({"a":{"b":2}})", "a.b.c", "/a/b", "c",
       R"({"a":{"b":{}}})"},
      {"leaf flat", "inline", false, R"({})", "a.b.c", "", "c", R"({})"},
      {"leaf flat, no dot", "inline", false, R"({})", "abc", "", "abc", R"({})"},
      {"leaf flat, trailing dot", "inline", false, R"({})", "a.", "", "", R"({})"},
      {"dotted flat", "inline.", false, R"({"a":{"b":1}})", "a.b", "", "a.b", R"({"a":{"b":1}})"},
      {"other mode", "", false, R"({})", "a..b", "", "a..b", R"({})"},
  };
  for (const Case& c : cases) {
    LogObject record = objectFrom(c.record);
    std::optional<FieldSlot> slot = getObjByPath(record, c.keyPath, c.mode, c.override);
    // The record is checked even for failed walks, because override may already have replaced a
    // value before the walk failed.
    EXPECT_EQ(encoded(record), encoded(objectFrom(c.recordAfter))) << c.name;
    if (!c.parent) {
      EXPECT_FALSE(slot.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(slot.has_value()) << c.name;
    // The expected parent is looked up in the record after the walk, so replaced objects compare
    // by identity.
    EXPECT_EQ(slot->parent, objectAt(record, *c.parent)) << c.name;
    EXPECT_EQ(slot->name, c.field) << c.name;
  }
}

TEST(CreateObjPathTest, CreatesMissingAndNullSegmentsOnly) {
  struct Case {
    const char* name;
    const char* object;
    const char* keyPath;
    bool found;
    const char* objectAfter;
  };
  // Levels are created or nulls replaced for every segment but the last, so "a" alone creates
  // nothing and ".." creates two empty-named levels. A text or list segment anywhere gives no
  // result and leaves the object exactly as it was, with no partly built path.
  const std::vector<Case> cases = {
      {"creates every missing level", R"({})", "a.b.c", true, R"({"a":{"b":{}}})"},
      {"walks existing objects", R"({"a":{"x":1}})", "a.b", true, R"({"a":{"x":1}})"},
      {"null becomes an object", R"({"a":null})", "a.b", true, R"({"a":{}})"},
      {"empty segments", R"({})", "..", true, R"({"":{"":{}}})"},
      {"single segment creates nothing", R"({})", "a", true, R"({})"},
      {"text stops it", R"({"a":"t"})", "a.b.c", false, R"({"a":"t"})"},
      {"list deeper stops it", R"({"a":{"b":[1]}})", "a.b.c", false, R"({"a":{"b":[1]}})"},
  };
  for (const Case& c : cases) {
    LogObject object = objectFrom(c.object);
    std::optional<FieldSlot> slot = createObjPath(object, c.keyPath);
    EXPECT_EQ(slot.has_value(), c.found) << c.name;
    EXPECT_EQ(encoded(object), encoded(objectFrom(c.objectAfter))) << c.name;
  }
  LogObject object;
  std::optional<FieldSlot> slot = createObjPath(object, "a.b.c");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->name, "c");
  // The returned parent is the innermost object that was just created, not a copy of it.
  EXPECT_EQ(slot->parent, objectAt(object, "/a/b"));
}

TEST(GetFatherPathTest, NestedModeWithTwoSegmentsOrMore) {
  struct Case {
    const char* keyPath;
    const char* mode;
    std::optional<std::string_view> want;
  };
  // Only "indent" with at least one dot gives a parent: everything before the last dot. "a..b"
  // gives "a.", ".a" gives "" and "a." gives "a". The other modes, a single segment and an empty
  // path give no parent.
  const std::vector<Case> cases = {
      {"a.b.c", "indent", "a.b"},      {"a.b", "indent", "a"},
      {"a..b", "indent", "a."},        {".a", "indent", ""},
      {"a.", "indent", "a"},           {"a", "indent", std::nullopt},
      {"", "indent", std::nullopt},    {"a.b", "inline.", std::nullopt},
      {"a.b", "inline", std::nullopt}, {"a.b", "other", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getFatherPath(c.keyPath, c.mode), c.want) << c.keyPath << " in " << c.mode;
  }
}

TEST(DuplicateFieldTest, FirstFreeName) {
  struct Case {
    const char* name;
    const char* object;
    const char* field;
    const char* want;
  };
  // The name itself is free when absent or null; otherwise the first absent or null name_N is
  // used, counting from 1. With n, n_1 and n_1_1 taken, n_2 is chosen, since the suffix only ever
  // goes on the given name. Eleven taken names lead to n_11, and an empty name yields "_1".
  const std::vector<Case> cases = {
      {"free", R"({"m":1})", "n", "n"},
      {"null is free", R"({"n":null})", "n", "n"},
      {"first suffix", R"({"n":1})", "n", "n_1"},
      {"null suffix is free", R"({"n":1,"n_1":null,"n_2":1})", "n", "n_1"},
      {"suffix goes on the given name", R"({"n":1,"n_1":1,"n_1_1":1})", "n", "n_2"},
      {"counter past one digit", R"({"n":1,"n_1":1,"n_2":1,"n_3":1,"n_4":1,"n_5":1,"n_6":1,
          "n_7":1,"n_8":1,"n_9":1,"n_10":1})",
       "n", "n_11"},
      {"empty name", R"({"":1})", "", "_1"},
      {"name with a suffix already", R"({"n_1":1})", "n_1", "n_1_1"},
      {"unicode", R"({"città":0})", "città", "città_1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duplicateField(c.field, objectFrom(c.object)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelto::filter
