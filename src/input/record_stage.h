// What the three input kinds share: their common settings, and the record
// stage their workers run on every raw record (layout, filter chain, time,
// sends).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"
#include "filter/filter_chain.h"
#include "output/output.h"

namespace pelto::input {

// The settings every input carries, filled by the supervisor when it creates
// the input. Routines only read them, apart from the compiled patterns
// inside Filters (compileRegex). The members the filter chain reads (Tag,
// Filters, ParsingMode, Override) come from the chain's own settings type,
// so that the chain runs on a Common as it is, without a copy per record.
struct Common : filter::ChainSettings {
  std::string MachineId;                 // passed to every Send; empty for CSV inputs
  std::int64_t NotReceivedLogsTime = 0;  // hours without a record before a NoEventsError
  std::string TimeKey = "time";          // top-level field holding the record's time
  std::string TimeFormat = "DEFAULT";    // its layout; "DEFAULT": use the clock
  output::OutputMap Output;              // tag to the outputs its records go to
  std::int64_t EventViewerDelta = 0;     // hours; event-channel input only

  // The record in the layout ParsingMode names: "indent" keeps it nested,
  // "inline." flattens nested objects into "parent.child" fields, any other
  // text into fields named by the child alone (see parseObjBody). The rvalue
  // form moves the values instead of copying them.
  LogObject ParseObj(const LogObject& raw) const;
  LogObject ParseObj(LogObject&& raw) const;

  // Runs the entry's filter chain on `record`.
  filter::ChainOutcome ExecuteFilters(LogObject& record) const;

  // The record's time: the TimeKey field read with the TimeFormat layout, or
  // the current time when the format is "DEFAULT", the field is absent or it
  // does not parse. A field that does not parse (a value that is not text
  // included) sets "time_parsing_status" to "failed" in the record; the time
  // field itself stays as it was.
  TimePoint ManageTime(LogObject& record) const;

  // Compiles the patterns of Filters into their slots (the routines of the
  // entry share them; see filter::compileRegex).
  void compileRegex() const;
};

// The free name of `name` in `object`: `name` itself when the object holds
// nothing or null under it, otherwise the first of name_1, name_2, ... that
// is free in the same sense.
std::string duplicateField(std::string_view name, const LogObject& object);

// Adds the fields of `value` to `target` in the layout `mode` names, the
// flat layouts qualifying names with `prefix`. Nested ("indent"): every field
// under its free name, and a field with the empty name holding an object
// merged into the top level. Flat: texts and numbers under their free
// (qualified) names, objects and lists of objects flattened, a list with an
// element that is not an object kept whole; nulls, booleans, integers, times
// and empty lists are left out.
void parseObjBody(const LogObject& value, LogObject& target, std::string_view prefix,
                  std::string_view mode);
void parseObjBody(LogObject&& value, LogObject& target, std::string_view prefix,
                  std::string_view mode);

// Makes the receipt of one Send of a record (see output::Receipt).
using ReceiptMaker = std::function<output::Receipt()>;

// Sends `record` to every output listed under `tag`, in list order, and stops
// at the first that fails, returning its error; later outputs do not get the
// record. A tag without outputs sends nothing. `debugBeforeSend`, when not
// empty, is logged at debug level before each Send. `receipts`, when not
// empty, makes the receipt of each Send, just before it.
Error sendRecord(const Common& common, LogObject& record, const TimePoint& time,
                 const std::string& tag, const std::string& fileName,
                 std::string_view debugBeforeSend = {}, const ReceiptMaker& receipts = {});

enum class StageStatus {
  kHandled,  // passed the chain and every Send succeeded (no outputs included)
  kDropped,  // the chain dropped it or left it without fields: nothing sent
  kFailed,   // a Send failed: the worker reports `error` and ends its run
};

// `record` as compact JSON for the agent log; "<record>" when it cannot be
// written.
std::string recordText(const LogObject& record);

// How long the steps of one record took, each from the stage's start.
struct StageTimes {
  std::chrono::steady_clock::duration layoutDone{};
  std::chrono::steady_clock::duration chainDone{};
  std::chrono::steady_clock::duration sent{};  // kHandled only
};

struct StageOutcome {
  StageStatus status = StageStatus::kHandled;
  std::string tag;   // the record's tag after the chain
  LogObject record;  // the record after the chain and the time step
  TimePoint time;    // the record's time (not set when dropped)
  Error error;       // kFailed: the failing Send's error
  StageTimes times;  // with StageOptions::timed only
};

struct StageOptions {
  // Logged at debug level before each Send, if not empty.
  std::string_view debugBeforeSend;
  // Logs the record at debug level before the layout, before the chain and
  // after it.
  bool traceSteps = false;
  // Fills StageOutcome::times.
  bool timed = false;
};

// The common record stage a worker runs on one raw record: layout
// (ParseObj), filter chain, time (ManageTime), sends (sendRecord, with
// `receipts`). The caller keeps its own books (positions, recovery report)
// by the outcome.
StageOutcome runRecordStage(const Common& common, LogObject raw, const std::string& fileName,
                            const StageOptions& options, const ReceiptMaker& receipts = {});
inline StageOutcome runRecordStage(const Common& common, LogObject raw, const std::string& fileName,
                                   std::string_view debugBeforeSend = {}) {
  return runRecordStage(common, std::move(raw), fileName, StageOptions{debugBeforeSend});
}

}  // namespace pelto::input
