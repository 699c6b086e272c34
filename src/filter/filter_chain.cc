#include "filter/filter_chain.h"

#include <fmt/format.h>

#include <cstring>

#include "common/agent_log.h"
#include "filter/error.h"
#include "filter/field_operations.h"
#include "filter/regex.h"

namespace pelto::filter {
namespace {

enum class Step {
  kNone,
  kAddField,
  kAddFields,
  kAddFieldByLog,
  kDeleteField,
  kDeleteFields,
  kKeepFields,
  kUnpackField,
  kNamedParser,
  kPairParser,
  kReplaceAll,
  kGrep,
  kRewriteTag,
};

// Compares with a literal in a few register compares: these run for every
// filter entry of every record.
template <std::size_t N>
bool equals(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// The length picks the candidates.
Step stepOf(std::string_view type) {
  switch (type.size()) {
    case 4:
      return equals(type, "grep") ? Step::kGrep : Step::kNone;
    case 9:
      if (equals(type, "add_field")) return Step::kAddField;
      if (equals(type, "del_field")) return Step::kDeleteField;
      return equals(type, "cg_parser") ? Step::kNamedParser : Step::kNone;
    case 10:
      if (equals(type, "add_fields")) return Step::kAddFields;
      if (equals(type, "del_fields")) return Step::kDeleteFields;
      return equals(type, "ncg_parser") ? Step::kPairParser : Step::kNone;
    case 11:
      if (equals(type, "keep_fields")) return Step::kKeepFields;
      if (equals(type, "replace_all")) return Step::kReplaceAll;
      return equals(type, "rewrite_tag") ? Step::kRewriteTag : Step::kNone;
    case 12:
      return equals(type, "unpack_field") ? Step::kUnpackField : Step::kNone;
    case 16:
      return equals(type, "add_field_by_log") ? Step::kAddFieldByLog : Step::kNone;
    default:
      return Step::kNone;
  }
}

bool debugEnabled() { return agentlog::enabled(agentlog::Level::kDebug); }

// What every step reads: the input's settings, and whether debug messages
// are wanted (asked once per record, not once per step).
struct Run {
  const ChainSettings& settings;
  bool debug;
};

// "cg_parser", "ncg_parser" and "replace_all": one pattern applied to `Key`.
void runPatternStep(const Run& run, const Filter& filter, Step step, LogObject& record) {
  const ChainSettings& settings = run.settings;
  const Regex* regex = filter.CompiledRegex.get();
  if (regex == nullptr) {
    agentlog::warning(fmt::format("Invalid regex for input '{}' on key '{}'. Skip parsing step.",
                                  settings.Tag, filter.Key));
    record.set("parser_status", Value("failed"));
    return;
  }
  if (run.debug) agentlog::debug(fmt::format("{}. Regex: {}", filter.Type, filter.Regex));
  const Error error = step == Step::kReplaceAll
                          ? regex->ReplaceAll(record, filter.Key, filter.ToReplace)
                          : regex->Groups(record, filter.Key, filter.ReserveData,
                                          filter.MantainKeyField, step == Step::kNamedParser);
  // A missed match was marked in "parser_status" already.
  if (error.code() == ErrorCode::kKeyNotFound) {
    agentlog::error(fmt::format(
        "Error during parsing execution for input '{}' on key '{}': {}. Skip this step.",
        settings.Tag, filter.Key, error.message()));
  }
}

// The texts that tell the grep and the rewrite steps apart.
struct RuleMessages {
  const char* invalidRegex;
  const char* debug;
  const char* keyNotFound;
};

constexpr RuleMessages kGrepMessages{
    "Invalid regex for input '{}' on key '{}' during grep execution with '{}' condition.",
    "grep. Regex: {}",
    "Error during grep execution for input '{}' on key '{}': {}.",
};

constexpr RuleMessages kRewriteMessages{
    "Invalid regex for input '{}' on key '{}' during rewrite-tag execution with '{}' condition.",
    "rewrite_tag. Regex: {}",
    "Error during rewrite-tag execution for input '{}' on key '{}': {}.",
};

struct RuleDecision {
  bool decision;
  // No rule could be evaluated: every pattern was invalid or every key
  // missing (or there were no rules).
  bool failed;
};

RuleDecision evaluateRules(const Run& run, const Filter& filter, const RuleMessages& messages,
                           const LogObject& record) {
  const ChainSettings& settings = run.settings;
  const bool all = equals(filter.Condition, "and");
  const bool any = equals(filter.Condition, "or");
  // Any other condition leaves the decision false.
  RuleDecision result{all, true};
  for (const Rule& rule : filter.Rules) {
    const Regex* regex = rule.CompiledRegex.get();
    if (regex == nullptr) {
      agentlog::warning(fmt::format(fmt::runtime(messages.invalidRegex), settings.Tag, rule.Key,
                                    filter.Condition));
      continue;
    }
    if (run.debug) agentlog::debug(fmt::format(fmt::runtime(messages.debug), rule.Regex));
    const std::optional<bool> matches = regex->matchesField(record, rule.Key);
    if (!matches) {
      agentlog::error(fmt::format(fmt::runtime(messages.keyNotFound), settings.Tag, rule.Key,
                                  KeyNotFound().message()));
      continue;
    }
    result.failed = false;
    if (all && !*matches) {
      result.decision = false;
      break;
    }
    if (any && *matches) {
      result.decision = true;
      break;
    }
  }
  return result;
}

std::string compileFailure(std::string_view kind, const std::string& key, std::string_view inputTag,
                           const Error& error) {
  return fmt::format(
      "Error during regex compilation for '{}' filter on key '{}' of "
      "input '{}': {}.",
      kind, key, inputTag, error.message());
}

void compileInto(const SharedPattern& slot, const std::string& pattern, std::string_view kind,
                 const std::string& key, std::string_view inputTag) {
  // The same text compiles to the same expression: the one held stays, and
  // the slot does not have to keep another one for readers that may still
  // use the first (see SharedPattern).
  if (const Regex* held = slot.get(); held != nullptr && held->pattern() == pattern) return;
  Result<std::shared_ptr<const Regex>> compiled = RegexCompile(pattern);
  if (!compiled.ok()) {
    agentlog::error(compileFailure(kind, key, inputTag, compiled.error()));
    slot.store(nullptr);
    return;
  }
  slot.store(std::move(*compiled));
}

// Calls `visit(slot, pattern, kind, key)` for every pattern of `filters` the
// chain compiles, in order, until a visit returns an error, which it returns.
template <typename Visit>
Error forEachPattern(const std::vector<Filter>& filters, Visit visit) {
  for (const Filter& filter : filters) {
    switch (stepOf(filter.Type)) {
      case Step::kGrep:
        for (const Rule& rule : filter.Rules) {
          if (Error e = visit(rule.CompiledRegex, rule.Regex, "grep", rule.Key)) return e;
        }
        break;
      case Step::kRewriteTag:
        for (const Rule& rule : filter.Rules) {
          if (Error e = visit(rule.CompiledRegex, rule.Regex, "rewrite-tag", rule.Key)) return e;
        }
        break;
      case Step::kNamedParser:
      case Step::kPairParser:
        if (Error e = visit(filter.CompiledRegex, filter.Regex, "parser", filter.Key)) return e;
        break;
      case Step::kReplaceAll:
        if (Error e = visit(filter.CompiledRegex, filter.Regex, "key-value", filter.Key)) return e;
        break;
      default:
        break;
    }
  }
  return Error();
}

}  // namespace

ChainOutcome ExecuteFilters(const ChainSettings& settings, LogObject& record) {
  // A view until the end: most records keep the configured tag, and the
  // texts it may point to live as long as the settings.
  std::string_view tag = settings.Tag;
  if (settings.Filters == nullptr) return {!record.empty(), std::string(tag)};
  const std::string_view mode = settings.ParsingMode;
  const bool override = settings.Override;
  const Run run{settings, debugEnabled()};

  for (const Filter& filter : *settings.Filters) {
    if (!filter.Tag.empty() && filter.Tag != tag) continue;
    switch (const Step step = stepOf(filter.Type)) {
      case Step::kNone:
        break;
      case Step::kAddField:
        addField(record, filter, mode, override);
        break;
      case Step::kAddFields:
        addFields(record, filter, mode, override);
        break;
      case Step::kAddFieldByLog:
        addFieldByLog(record, filter, mode, override);
        break;
      case Step::kDeleteField:
        deleteField(record, filter, mode, override);
        break;
      case Step::kDeleteFields:
        deleteFields(record, filter, mode, override);
        break;
      case Step::kKeepFields:
        keepFields(record, filter, mode, override);
        break;
      case Step::kUnpackField:
        unpackField(record, filter, mode, override);
        break;
      case Step::kNamedParser:
      case Step::kPairParser:
      case Step::kReplaceAll:
        runPatternStep(run, filter, step, record);
        break;
      case Step::kGrep: {
        const RuleDecision d = evaluateRules(run, filter, kGrepMessages, record);
        if (!d.failed && d.decision != filter.Include) return {false, std::string(tag)};
        if (d.failed) record.set("grep_status", Value("failed"));
        break;
      }
      case Step::kRewriteTag: {
        const RuleDecision d = evaluateRules(run, filter, kRewriteMessages, record);
        if (!d.failed && d.decision) {
          tag = filter.NewTag;
          if (filter.Exit) return {!record.empty(), std::string(tag)};
        }
        if (d.failed) record.set("rewrite_tag_status", Value("failed"));
        break;
      }
    }
  }
  return {!record.empty(), std::string(tag)};
}

void compileRegex(const std::vector<Filter>& filters, std::string_view inputTag) {
  // A pattern that does not compile is logged and its step skipped: the
  // walk goes on to the rest, so there is no error to return.
  static_cast<void>(
      forEachPattern(filters, [inputTag](const SharedPattern& slot, const std::string& pattern,
                                         std::string_view kind, const std::string& key) {
        compileInto(slot, pattern, kind, key, inputTag);
        return Error();
      }));
}

Error firstRegexFailure(const std::vector<Filter>& filters, std::string_view inputTag) {
  return forEachPattern(filters, [inputTag](const SharedPattern&, const std::string& pattern,
                                            std::string_view kind, const std::string& key) {
    Result<std::shared_ptr<const Regex>> compiled = RegexCompile(pattern);
    return compiled.ok() ? Error() : Error(compileFailure(kind, key, inputTag, compiled.error()));
  });
}

}  // namespace pelto::filter
