// The filter chain an input runs on every record: its configured filters in
// order, which may change the record, drop it ("grep") or switch the tag
// that picks its outputs ("rewrite_tag").
//
// The three input kinds run one and the same chain. "replace_all" and
// "unpack_field" therefore work on CSV records too: a user who moves a
// filter list from a text-file input to a CSV input expects it to do the
// same there, and nothing in a CSV record keeps either step from working.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_object.h"
#include "config/configuration.h"

namespace pelto::filter {

// What the chain reads from an input's common settings.
struct ChainSettings {
  std::string Tag;  // the input's "tag": where every record's tag starts
  // The entry's filter list, one for all of the entry's routines; they only
  // read it, apart from the compiled patterns (compileRegex). May be null.
  std::shared_ptr<const std::vector<Filter>> Filters;
  std::string ParsingMode = "indent";
  bool Override = false;
};

struct ChainOutcome {
  // False when the record is dropped ("grep") or left without any field.
  bool mustLog = true;
  // The record's tag after the run.
  std::string tag;
};

// Runs the chain on `record`, changing it in place. Never fails: a missing
// field or a pattern that did not compile is logged or marked in the record
// ("parser_status", "grep_status", "rewrite_tag_status") and the step is
// skipped. Messages name the input by settings.Tag, also after a rewrite.
ChainOutcome ExecuteFilters(const ChainSettings& settings, LogObject& record);

// Compiles the patterns of `filters` into their CompiledRegex slots: the
// rules' "regex" of "grep" and "rewrite_tag", the filter's "regex" of
// "cg_parser", "ncg_parser" and "replace_all". A pattern that does not
// compile empties its slot (an earlier compiled value goes too) and logs an
// error naming the key and `inputTag`. Safe while other routines run the
// chain over the same list.
void compileRegex(const std::vector<Filter>& filters, std::string_view inputTag);

// The first pattern of `filters` that compileRegex would fail on, with the
// error text it would log; compiles into no slot and logs nothing.
Error firstRegexFailure(const std::vector<Filter>& filters, std::string_view inputTag);

}  // namespace pelto::filter
