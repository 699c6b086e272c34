/*
 * Turns each raw record into its final shape and sends it: layout, filter chain, time, then every
 * output of the record's tag. The layout either keeps the record nested, merging only an object
 * under the empty name into the top level, or flattens nested objects and lists of objects into
 * one level. Name clashes are resolved with free names "name_N", through duplicateField in the
 * nested layout and through a FreeNames cache shared across one flat run. Both layouts come in a
 * copying and a moving form, chosen by the kSteal template flag. runRecordStage runs the steps in
 * order, stops after the chain when it drops the record, and records step times measured from its
 * start.
 */
#include "input/record_stage.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/agent_log.h"
#include "common/json_writer.h"
#include "common/time_layout.h"

namespace pelto::input {

namespace {

// Modes are compared exactly; any text other than these two gives the flat layout with children
// named by their own key.
constexpr std::string_view kNestedMode = "indent";
constexpr std::string_view kDottedMode = "inline.";

// A field holding null counts as free, so a later value may take its place.
bool isFree(const LogObject& object, std::string_view name) {
  const Value* value = object.find(name);
  return value == nullptr || value->isNull();
}

// Free names for one layout run. In the flat layouts the target only ever
// gains non-null values, so a name found taken stays taken: the search for
// name_N resumes where the last one for the same name stopped. Without that
// a line holding a list of a million objects would cost a million lookups
// per element.
class FreeNames {
 public:
  explicit FreeNames(const LogObject& target) : target_(target) {}

  // E.g. with "a" and "a_1" taken, of("a") tries a_1 and then returns "a_2", leaving next at 2;
  // the next call for "a" starts at a_2, which is found taken once the caller has set it. A name
  // returned but never filled comes back again.
  std::string of(std::string_view name) {
    if (isFree(target_, name)) return std::string(name);
    std::uint64_t& next = next_.try_emplace(std::string(name), 1).first->second;
    std::string candidate(name);
    candidate += '_';
    const std::size_t base = candidate.size();
    for (;; ++next) {
      candidate.resize(base);
      candidate += std::to_string(next);
      if (isFree(target_, candidate)) return candidate;
    }
  }

 private:
  const LogObject& target_;
  // The counter for each base name; it only moves forward because taken names stay taken in the
  // flat layouts.
  std::unordered_map<std::string, std::uint64_t> next_;
};

// The layout walk, once for records it may empty (kSteal: values are moved
// out) and once for records it must leave as they are.
template <bool kSteal>
using Source = std::conditional_t<kSteal, LogObject&, const LogObject&>;

template <bool kSteal, class T>
Value take(T& value) {
  // kSteal moves the value out of the source record; otherwise it is copied and the source stays
  // intact.
  if constexpr (kSteal) {
    return Value(std::move(value));
  } else {
    return Value(value);
  }
}

template <bool kSteal>
void nestedBody(Source<kSteal> value, LogObject& target) {
  for (auto& field : value) {
    std::string name = duplicateField(field.key, target);
    // duplicateField gives an empty name only for the empty key while nothing non-null is under
    // the empty name in the target; a taken empty name gives "_1" and is set like any other field.
    if (!name.empty()) {
      target.set(name, take<kSteal>(field.value));
      continue;
    }
    // The empty name, free in the target: an object there is merged into
    // this level; any other value is kept under the empty name like every
    // other field.
    if (auto* object = field.value.asObject()) {
      // The inner fields are merged into this same level under their own free names, e.g. {"a": 1,
      // "": {"a": 2}} gives "a" and "a_1".
      nestedBody<kSteal>(*object, target);
    } else {
      target.set(name, take<kSteal>(field.value));
    }
  }
}

template <bool kSteal>
void flatBody(Source<kSteal> value, LogObject& target, std::string_view prefix,
              std::string_view mode, FreeNames& names) {
  std::string qualified;
  for (auto& field : value) {
    auto& v = field.value;
    // Nulls add nothing, and the default case below leaves out the other kinds too.
    if (v.isNull()) continue;
    // E.g. {"a": {"b": "x"}} gives "a.b" in the dotted mode and "b" in any other flat mode.
    if (mode == kDottedMode && !prefix.empty()) {
      qualified.assign(prefix);
      qualified += '.';
      qualified += field.key;
    } else {
      qualified = field.key;
    }
    switch (v.kind()) {
      case Value::Kind::kString:
      case Value::Kind::kDouble:
        target.set(names.of(qualified), take<kSteal>(v));
        break;
      case Value::Kind::kObject: {
        // The object's free name becomes the prefix of its children, so with "a" already taken
        // they become "a_1.b".
        const std::string p = names.of(qualified);
        flatBody<kSteal>(*v.asObject(), target, p, mode, names);
        break;
      }
      case Value::Kind::kList: {
        auto& list = *v.asList();
        std::size_t firstOther = 0;
        while (firstOther < list.size() && list[firstOther].asObject() != nullptr) ++firstOther;
        // The list is all objects, an empty one included, which adds nothing; each element is
        // flattened under its own free prefix.
        if (firstOther == list.size()) {
          for (auto& element : list) {
            const std::string p = names.of(qualified);
            flatBody<kSteal>(*element.asObject(), target, p, mode, names);
          }
          break;
        }
        // The whole list goes in as it is, so its objects are only read.
        for (std::size_t i = 0; i < firstOther; ++i) {
          const std::string p = names.of(qualified);
          // std::as_const gives the const Value, whose object is what the non-stealing walk takes.
          flatBody<false>(*std::as_const(list[i]).asObject(), target, p, mode, names);
        }
        target.set(names.of(qualified), take<kSteal>(v));
        break;
      }
      default:
        break;
    }
  }
}

template <bool kSteal>
void body(Source<kSteal> value, LogObject& target, std::string_view prefix, std::string_view mode) {
  if (mode == kNestedMode) {
    nestedBody<kSteal>(value, target);
  } else {
    // One cache per layout call, shared by the whole recursion, so counters persist across nested
    // objects and list elements.
    FreeNames names(target);
    flatBody<kSteal>(value, target, prefix, mode, names);
  }
}

// In the nested layout the target starts empty and the record's names are
// unique, so every field lands under its own name; only an object under the
// empty name changes the shape.
bool nestedIsUnchanged(const LogObject& raw) {
  // The nested layout would rebuild the record unchanged unless an object sits under the empty
  // name, so ParseObj can then return the record as it is.
  const Value* unnamed = raw.find("");
  return unnamed == nullptr || unnamed->asObject() == nullptr;
}

TimePoint now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds since the system clock's epoch.
  return TimePoint{std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(), 0};
}

}  // namespace

std::string duplicateField(std::string_view name, const LogObject& object) {
  if (isFree(object, name)) return std::string(name);
  std::string candidate(name);
  candidate += '_';
  const std::size_t base = candidate.size();
  // Unlike FreeNames, each call starts again at 1, e.g. with "a" and "a_1" taken it returns "a_2".
  for (std::uint64_t i = 1;; ++i) {
    candidate.resize(base);
    candidate += std::to_string(i);
    if (isFree(object, candidate)) return candidate;
  }
}

void parseObjBody(const LogObject& value, LogObject& target, std::string_view prefix,
                  std::string_view mode) {
  // The const form copies values out of `value`; the rvalue form below moves them.
  body<false>(value, target, prefix, mode);
}

void parseObjBody(LogObject&& value, LogObject& target, std::string_view prefix,
                  std::string_view mode) {
  body<true>(value, target, prefix, mode);
}

LogObject Common::ParseObj(const LogObject& raw) const {
  // Shortcut: the nested layout would change nothing, so the record is returned without a rebuild,
  // copied here and moved in the rvalue form.
  if (ParsingMode == kNestedMode && nestedIsUnchanged(raw)) return raw;
  LogObject target;
  parseObjBody(raw, target, "", ParsingMode);
  return target;
}

LogObject Common::ParseObj(LogObject&& raw) const {
  if (ParsingMode == kNestedMode && nestedIsUnchanged(raw)) return std::move(raw);
  LogObject target;
  parseObjBody(std::move(raw), target, "", ParsingMode);
  return target;
}

filter::ChainOutcome Common::ExecuteFilters(LogObject& record) const {
  return filter::ExecuteFilters(*this, record);
}

TimePoint Common::ManageTime(LogObject& record) const {
  // With "DEFAULT" the field is not looked at; an absent field also gives the clock time, without
  // any status field.
  if (TimeFormat != "DEFAULT") {
    if (const Value* field = record.find(TimeKey)) {
      if (const std::string* text = field->asString()) {
        Result<TimePoint> parsed = parseTimeLayout(TimeFormat, *text);
        if (parsed.ok()) return *parsed;
      }
      // Reached when the field is not text or does not parse; the field is left as it was and the
      // clock time is used.
      record.set("time_parsing_status", Value("failed"));
    }
  }
  return now();
}

void Common::compileRegex() const {
  // Without filters there is nothing to compile.
  if (Filters) filter::compileRegex(*Filters, Tag);
}

Error sendRecord(const Common& common, LogObject& record, const TimePoint& time,
                 const std::string& tag, const std::string& fileName,
                 std::string_view debugBeforeSend, const ReceiptMaker& receipts) {
  const auto outputs = common.Output.find(tag);
  // A tag without an entry sends nothing and counts as success.
  if (outputs == common.Output.end()) return {};
  for (const auto& output : outputs->second) {
    if (!debugBeforeSend.empty()) agentlog::debug(debugBeforeSend);
    // The receipt is made just before each Send, so every output gets its own.
    Error error = receipts ? output->Send(record, time, tag, common.MachineId, fileName, receipts())
                           : output->Send(record, time, tag, common.MachineId, fileName);
    // The first failure ends the loop, so later outputs never see this record.
    if (error) return error;
  }
  return {};
}

StageOutcome runRecordStage(const Common& common, LogObject raw, const std::string& fileName,
                            const StageOptions& options, const ReceiptMaker& receipts) {
  using std::chrono::steady_clock;
  // The start is only read when timing, so the clock is not queried otherwise.
  const steady_clock::time_point start =
      options.timed ? steady_clock::now() : steady_clock::time_point{};
  StageOutcome outcome;
  if (options.traceSteps) agentlog::debug("Parse object element: " + recordText(raw));
  // The raw record is moved in, so the layout moves its values rather than copying them.
  outcome.record = common.ParseObj(std::move(raw));
  if (options.timed) outcome.times.layoutDone = steady_clock::now() - start;
  if (options.traceSteps) agentlog::debug("Execute filters on: " + recordText(outcome.record));
  filter::ChainOutcome chain = common.ExecuteFilters(outcome.record);
  if (options.timed) outcome.times.chainDone = steady_clock::now() - start;
  if (options.traceSteps) {
    agentlog::debug(fmt::format("After Execute filters. log_obj: {} --- must_log: {} --- tag: {}",
                                recordText(outcome.record), chain.mustLog, chain.tag));
  }
  outcome.tag = std::move(chain.tag);
  // A dropped record gets no time and no send; its tag is still reported.
  if (!chain.mustLog) {
    outcome.status = StageStatus::kDropped;
    return outcome;
  }
  outcome.time = common.ManageTime(outcome.record);
  outcome.error = sendRecord(common, outcome.record, outcome.time, outcome.tag, fileName,
                             options.debugBeforeSend, receipts);
  // The send time is recorded only on success, so it stays zero when a Send fails.
  if (outcome.error) {
    outcome.status = StageStatus::kFailed;
  } else if (options.timed) {
    outcome.times.sent = steady_clock::now() - start;
  }
  return outcome;
}

std::string recordText(const LogObject& record) {
  Result<std::string> text = json::encode(record);
  // Encoding failure gives the fixed placeholder, so logging never fails.
  return text.ok() ? *text : std::string("<record>");
}

}  // namespace pelto::input
