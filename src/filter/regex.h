// Regular expressions for the filters and for the supervisor's file-name and
// tag patterns: one compiled expression and the record operations built on
// it (test a field, parse a field into fields, replace inside a field).
//
// Syntax and matching: RE2, named groups written (?P<name>...), unanchored
// search with leftmost-first preference; without flags "." skips line feeds
// and "^"/"$" match only at the ends of the text.
//
// Texts are matched as UTF-8. A text that is not valid UTF-8 never makes a
// match fail with an error: every byte that is not part of a valid sequence
// is a character that nothing but \C matches ("." and negated classes such
// as [^,] included), so a match can run up to such a byte but not across it.
// The engine's Latin-1 mode would accept those bytes, but it would also read
// every valid multibyte character as two to four separate characters.
//
// A compiled Regex is immutable: any number of threads may match against
// one at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/log_object.h"

namespace re2 {
class RE2;
}

namespace pelto::filter {

class Regex;

// Compiles `pattern`; fails with a CompileError (filter/error.h) whose text
// carries the engine's description of the syntax error.
Result<std::shared_ptr<const Regex>> RegexCompile(std::string_view pattern);

// The outcome of GrepMap: whether the field matched, or KeyNotFound.
struct GrepOutcome {
  bool matches = false;
  Error error;
};

// Record operations. The key is a top-level key used literally (no key path,
// no parsing mode); fields are written at the top level, replacing what is
// there. A key holding null counts as missing (KeyNotFound, record
// unchanged). A value that is not text is matched in its text form: numbers,
// booleans, lists and objects as their compact JSON text, times as RFC 3339
// text. Users filter on numeric fields such as a status code, and reporting
// those as missing would log an error for every record.
class Regex {
 public:
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const;
  const re2::RE2& matcher() const { return *matcher_; }
  // Number of capturing groups, group 0 (the whole match) not counted.
  int groupCount() const { return groupCount_; }

  // True when the expression matches somewhere in `text`.
  bool GrepString(std::string_view text) const;

  // Whether the field under `key` matches; KeyNotFound (with false) when the
  // record has no value there.
  GrepOutcome GrepMap(const LogObject& record, std::string_view key) const;
  // GrepMap without building an Error: nullopt when the record has no
  // value there. For the chain, which asks for every rule of every record.
  std::optional<bool> matchesField(const LogObject& record, std::string_view key) const;

  // Parses the field under `key` into fields. namedGroups: the named groups
  // of the first match (a group that took no part gives empty text).
  // Otherwise key/value pairs: for every match, when the expression has
  // exactly two groups, group 1 names a field and group 2 is its text, both
  // trimmed of Unicode white space. Then, when !reserveData, every other
  // field but the source goes; when !maintainKeyField, the source goes.
  // No match: "parser_status" = "failed" and NoMatchFoundError. Missing
  // key: KeyNotFound, record unchanged.
  Error Groups(LogObject& record, std::string_view key, bool reserveData, bool maintainKeyField,
               bool namedGroups) const;

  // Replaces every match in the field under `key` by `replacement` expanded
  // for that match (see replaceAllText). When that leaves the text as it
  // was: "parser_status" = "nothing replaced" and NoMatchFoundError; the
  // field keeps its value. Missing key: KeyNotFound, record unchanged.
  Error ReplaceAll(LogObject& record, std::string_view key, std::string_view replacement) const;

  // `text` with every successive non-overlapping match replaced. An empty
  // match right after the previous match is not replaced. In `replacement`,
  // $name and ${name} stand for a group's text, where name is a group
  // number or a group name and, without braces, the longest run of letters,
  // digits and "_" (so "$1x" names the group "1x"); "$$" is one "$"; a group
  // that does not exist or took no part gives empty text; a "$" that starts
  // none of these stays as it is. Backslashes have no special meaning.
  std::string replaceAllText(std::string_view text, std::string_view replacement) const;

 private:
  friend Result<std::shared_ptr<const Regex>> RegexCompile(std::string_view pattern);
  explicit Regex(std::unique_ptr<re2::RE2> matcher);

  // Calls `onMatch(groups)` for every successive non-overlapping match, where
  // groups[0] is the whole match and groups[i] group i (unset when the group
  // took no part); `onMatch` returns false to stop. `wanted` is how many
  // groups, counting group 0, to extract (at least 1).
  template <class OnMatch>
  void forEachMatch(std::string_view text, int wanted, OnMatch&& onMatch) const;

  // Groups() for named groups: `source` is the field under `key`, `text`
  // its text form.
  Error namedGroupsInto(LogObject& record, Value& source, std::string_view text,
                        std::string_view key, bool reserveData, bool maintainKeyField) const;

  std::unique_ptr<re2::RE2> matcher_;
  int groupCount_ = 0;
  std::vector<std::string> groupNames_;  // by group number; empty: unnamed
  // The named groups in byte order of their names, as numbers and as names
  // (pointing into groupNames_, which never changes after construction).
  std::vector<int> namedByName_;
  std::vector<std::string_view> sortedNames_;
};

}  // namespace pelto::filter
