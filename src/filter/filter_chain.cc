#include "filter/filter_chain.h"

#include <fmt/format.h>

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

// Runs for every entry of every record: the length picks the candidates.
Step stepOf(std::string_view type) {
  const auto is = [&](std::string_view name, Step step) {
    return type == name ? step : Step::kNone;
  };
  switch (type.size()) {
    case 4:
      return is("grep", Step::kGrep);
    case 9:
      if (type == "add_field") return Step::kAddField;
      if (type == "del_field") return Step::kDeleteField;
      return is("cg_parser", Step::kNamedParser);
    case 10:
      if (type == "add_fields") return Step::kAddFields;
      if (type == "del_fields") return Step::kDeleteFields;
      return is("ncg_parser", Step::kPairParser);
    case 11:
      if (type == "keep_fields") return Step::kKeepFields;
      if (type == "replace_all") return Step::kReplaceAll;
      return is("rewrite_tag", Step::kRewriteTag);
    case 12:
      return is("unpack_field", Step::kUnpackField);
    case 16:
      return is("add_field_by_log", Step::kAddFieldByLog);
    default:
      return Step::kNone;
  }
}

bool debugEnabled() { return agentlog::enabled(agentlog::Level::kDebug); }

// "cg_parser", "ncg_parser" and "replace_all": one pattern applied to `Key`.
void runPatternStep(const ChainSettings& settings, const Filter& filter, Step step,
                    LogObject& record) {
  const std::shared_ptr<const Regex> regex = filter.CompiledRegex.load();
  if (regex == nullptr) {
    agentlog::warning(fmt::format("Invalid regex for input '{}' on key '{}'. Skip parsing step.",
                                  settings.Tag, filter.Key));
    record.set("parser_status", Value("failed"));
    return;
  }
  if (debugEnabled()) agentlog::debug(fmt::format("{}. Regex: {}", filter.Type, filter.Regex));
  const Error error = step == Step::kReplaceAll
                          ? regex->ReplaceAll(record, filter.Key, filter.ToReplace)
                          : regex->Groups(record, filter.Key, filter.ReserveData,
                                          filter.MantainKeyField, step == Step::kNamedParser);
  // A missed match was marked in "parser_status" already.
  if (error.kind() == kKeyNotFound) {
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

RuleDecision evaluateRules(const ChainSettings& settings, const Filter& filter,
                           const RuleMessages& messages, const LogObject& record) {
  const bool all = filter.Condition == "and";
  const bool any = filter.Condition == "or";
  // Any other condition leaves the decision false.
  RuleDecision result{all, true};
  for (const Rule& rule : filter.Rules) {
    const std::shared_ptr<const Regex> regex = rule.CompiledRegex.load();
    if (regex == nullptr) {
      agentlog::warning(fmt::format(fmt::runtime(messages.invalidRegex), settings.Tag, rule.Key,
                                    filter.Condition));
      continue;
    }
    if (debugEnabled()) agentlog::debug(fmt::format(fmt::runtime(messages.debug), rule.Regex));
    const GrepOutcome outcome = regex->GrepMap(record, rule.Key);
    if (outcome.error.kind() == kKeyNotFound) {
      agentlog::error(fmt::format(fmt::runtime(messages.keyNotFound), settings.Tag, rule.Key,
                                  outcome.error.message()));
      continue;
    }
    result.failed = false;
    if (all && !outcome.matches) {
      result.decision = false;
      break;
    }
    if (any && outcome.matches) {
      result.decision = true;
      break;
    }
  }
  return result;
}

void compileInto(const SharedPattern& slot, const std::string& pattern, std::string_view kind,
                 const std::string& key, std::string_view inputTag) {
  Result<std::shared_ptr<const Regex>> compiled = RegexCompile(pattern);
  if (!compiled.ok()) {
    agentlog::error(
        fmt::format("Error during regex compilation for '{}' filter on key '{}' of "
                    "input '{}': {}.",
                    kind, key, inputTag, compiled.error().message()));
    slot.store(nullptr);
    return;
  }
  slot.store(std::move(*compiled));
}

}  // namespace

ChainOutcome ExecuteFilters(const ChainSettings& settings, LogObject& record) {
  // A view until the end: most records keep the configured tag, and the
  // texts it may point to live as long as the settings.
  std::string_view tag = settings.Tag;
  if (settings.Filters == nullptr) return {!record.empty(), std::string(tag)};
  const std::string_view mode = settings.ParsingMode;
  const bool override = settings.Override;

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
        runPatternStep(settings, filter, step, record);
        break;
      case Step::kGrep: {
        const RuleDecision d = evaluateRules(settings, filter, kGrepMessages, record);
        if (!d.failed && d.decision != filter.Include) return {false, std::string(tag)};
        if (d.failed) record.set("grep_status", Value("failed"));
        break;
      }
      case Step::kRewriteTag: {
        const RuleDecision d = evaluateRules(settings, filter, kRewriteMessages, record);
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
  for (const Filter& filter : filters) {
    switch (stepOf(filter.Type)) {
      case Step::kGrep:
        for (const Rule& rule : filter.Rules) {
          compileInto(rule.CompiledRegex, rule.Regex, "grep", rule.Key, inputTag);
        }
        break;
      case Step::kRewriteTag:
        for (const Rule& rule : filter.Rules) {
          compileInto(rule.CompiledRegex, rule.Regex, "rewrite-tag", rule.Key, inputTag);
        }
        break;
      case Step::kNamedParser:
      case Step::kPairParser:
        compileInto(filter.CompiledRegex, filter.Regex, "parser", filter.Key, inputTag);
        break;
      case Step::kReplaceAll:
        compileInto(filter.CompiledRegex, filter.Regex, "key-value", filter.Key, inputTag);
        break;
      default:
        break;
    }
  }
}

}  // namespace pelto::filter
