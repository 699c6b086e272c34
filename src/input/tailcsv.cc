/*
 * Follows a CSV file and turns each row into a record keyed by the column names. CsvSource::begin
 * settles the start: it takes configured keys or ones saved by an earlier run, reads the stored
 * position, and, when that belongs to a rotated-away file, finds that file beside the path so its
 * tail is read before the current file. take then drops LinesToSkip lines and the header line when
 * reading from head, learns keys from the header if none are known, saves the keys once, and
 * splits each later line at the separator. splitAtSeparator and the UTF-8 helpers do the splitting
 * and trimming.
 */
#include "input/tailcsv.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/agent_log.h"
#include "common/file_follower.h"
#include "input/errors.h"
#include "input/file_routine.h"
#include "input/outputs.h"
#include "input/position_files.h"
#include "input/taillog.h"
#include "platform/paths.h"

namespace pelto::input {

namespace {

// A position past the end is never in range. The default range is that of any UTF-8 continuation
// byte.
bool continuation(std::string_view text, std::size_t at, unsigned char low = 0x80,
                  unsigned char high = 0xBF) {
  if (at >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[at]);
  return c >= low && c <= high;
}

// Length of the UTF-8 character at `at`; 1 for a byte that starts none, so
// that text which is not UTF-8 still splits into something.
std::size_t characterLength(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  // C0 and C1 are not accepted as lead bytes, since they only begin overlong forms; C3 A9 gives 2,
  // C3 41 gives 1.
  if (c >= 0xC2 && c <= 0xDF) return continuation(text, at + 1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(text, at + 1, low, high) && continuation(text, at + 2) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return continuation(text, at + 1, low, high) && continuation(text, at + 2) &&
                   continuation(text, at + 3)
               ? 4
               : 1;
  }
  // Bytes 80 to BF, C0, C1 and F5 to FF start no character and come out as one-byte pieces.
  return 1;
}

// Length of the white space character (ASCII or Unicode) at `at`, 0 if
// there is none.
std::size_t spaceLength(std::string_view text, std::size_t at) {
  // Every entry is two or three bytes long, which is why trimSpace looks back at most three bytes.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (at >= text.size()) return 0;
  const char c = text[at];
  // Tab through carriage return (\t \n \v \f \r) and the plain space.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const std::string_view rest = text.substr(at);
  for (std::string_view space : kWide) {
    if (rest.starts_with(space)) return space.size();
  }
  return 0;
}

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = spaceLength(text, begin)) begin += n;
  std::size_t end = text.size();
  // Trailing space is cut backward: for n of 1, 2 and 3, a space of exactly n bytes ending at
  // `end` is removed, and the scan repeats until none is found. Requiring length n makes the match
  // end exactly at `end`. The bound n <= end - begin keeps the look-back from crossing into the
  // leading part already dropped.
  for (bool trimmed = true; trimmed && end > begin;) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= end - begin; ++n) {
      if (spaceLength(text, end - n) == n) {
        end -= n;
        trimmed = true;
        break;
      }
    }
  }
  // "  name \r" gives "name".
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

// The pieces are views into `line` and are only valid while its storage lives. With ",", "a,,b,"
// gives "a", "", "b", ""; an empty line gives one empty piece.
std::vector<std::string_view> splitAtSeparator(std::string_view line, std::string_view separator) {
  std::vector<std::string_view> pieces;
  if (separator.empty()) {
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t n = characterLength(line, at);
      pieces.push_back(line.substr(at, n));
      at += n;
    }
    return pieces;
  }
  std::size_t begin = 0;
  for (std::size_t found; (found = line.find(separator, begin)) != std::string_view::npos;) {
    pieces.push_back(line.substr(begin, found - begin));
    // The search resumes past the whole separator, so "a;;;b" with ";;" gives "a" and ";b".
    begin = found + separator.size();
  }
  pieces.push_back(line.substr(begin));
  return pieces;
}

namespace {

// begin prepares each run's follower and settings; take handles each followed line. The source
// holds a reference to the Tailcsv, whose Keys it may rewrite.
class CsvSource final : public LineSource {
 public:
  explicit CsvSource(Tailcsv& input) : input_(input) {}

  std::optional<Begun> begin(const RoutineCall& call) override {
    Tailcsv& in = input_;
    agentlog::info(fmt::format("Opening csv file {} in tailing mode...", in.Path));
    // A failure to prepare outputs is reported and no run begins.
    if (Error error = outputs_.prepare(in.Common.Output)) {
      report(*call.errors, call.id, std::move(error));
      return std::nullopt;
    }

    // Keys come from the configuration, else from the header file of an earlier run; if neither
    // has them, the header line must supply them.
    keysKnown_ = !in.Keys.empty();
    if (!keysKnown_) {
      if (std::optional<std::vector<std::string>> saved = retrieveHeaders(in.CsvDir, in.Path)) {
        in.Keys = std::move(*saved);
        keysKnown_ = true;
      }
    }
    fromHead_ = in.ReadFromHead;
    // A stored position of another file of the entry is not used either.
    CsvStart start = readPosCsv(in.PosDir, in.Path, fromHead_, keysKnown_, in.Common.Tag);
    std::optional<StoredFileFound> earlier;
    // The search needs known keys and a stored file from readPosCsv; otherwise the branches below
    // start the new file from head.
    if (start.error.code() == ErrorCode::kOtherFile && keysKnown_ && start.left) {
      // Rotated while no routine ran: the rest of the stored file comes
      // first, from wherever the rotation put it. Its lines are records:
      // the new file's header is skipped only when nothing comes before it.
      earlier = findStoredFile(in.Path, *start.left, in.SkipBeside);
    }
    if (earlier) {
      agentlog::info(fmt::format(
          "The pos_file of input '{}' (path '{}') belongs to an earlier file of that path ({}), "
          "found as {}{}: reading it from offset {} to its end, then the file from head.",
          in.Common.Tag, in.Path, start.error.message(), earlier->path,
          earlier->copy ? " (a copy)" : "", start.left->Offset));
    } else if (start.error.code() == ErrorCode::kOtherFile) {
      // Rotated while no routine ran: everything in the new file is unread.
      fromHead_ = true;
      // The lost offset is named only when the stored file is known.
      const std::string lost = start.left
                                   ? fmt::format(
                                         "; that file was not found beside it, so its lines after "
                                         "offset {} cannot be read",
                                         start.left->Offset)
                                   : "";
      agentlog::warning(fmt::format(
          "The pos_file of input '{}' (path '{}') belongs to an earlier file of that path ({}). "
          "Start from head{}.",
          in.Common.Tag, platform::shownPath(in.Path), start.error.message(), lost));
    } else if (start.error) {
      // An unreadable position also starts from head, so the skipped lines and the header line are
      // passed over again.
      fromHead_ = true;
      agentlog::warning(
          fmt::format("Cannot read pos_file of input '{}' (path '{}'). Start from head. Error: {}",
                      in.Common.Tag, platform::shownPath(in.Path), start.error.message()));
    } else if (fromHead_) {
      agentlog::info(fmt::format(
          "Start from head for input '{}' (path '{}') as specified in configuration file.",
          in.Common.Tag, in.Path));
    } else {
      agentlog::info(fmt::format("Found a pos_file for input '{}' (path '{}'). Start from there.",
                                 in.Common.Tag, in.Path));
    }

    Begun begun;
    begun.follower =
        std::make_unique<FileFollower>(in.Path, start.position.Offset,
                                       FollowerOptions{.pollInterval = in.pollInterval,
                                                       .encoding = in.Encoding,
                                                       .followedFiles = in.followedFiles.get(),
                                                       .maxLineBytes = in.MaxLineBytes,
                                                       .rotateWait = in.RotateWait},
                                       start.position.File);
    // start.left is always set when earlier is, since the search above needed it.
    if (earlier) begun.follower->readFirst(std::move(earlier->file), start.left->Offset);
    begun.queueCapacity = Tailcsv::kQueueCapacity;
    in.Common.compileRegex();

    RunSettings& settings = begun.settings;
    settings.common = &in.Common;
    settings.id = call.id;
    settings.workerFailureText = "file routine worker failed: ";
    // Positions are stored under a name built from the tag and path.
    settings.positions = std::make_unique<FilePositionStore>(
        in.PosDir, csvPosName(in.Common.Tag, in.Path), start.position.Input);
    settings.errors = call.errors;
    settings.success = call.success;
    settings.recover = call.recover;
    settings.quit = call.quit;
    settings.metrics = in.metrics;
    // Reset on each begin, so a restarted run skips the leading lines again; take only counts them
    // while fromHead_ is set.
    countdown_ = in.LinesToSkip;
    return begun;
  }

  bool take(FollowedLine& line, InputRun& run) override {
    Tailcsv& in = input_;
    if (fromHead_ && countdown_ > 0) {
      --countdown_;
      return true;
    }
    if (fromHead_ && countdown_ == 0) {
      if (!keysKnown_) {
        // Header names are trimmed of surrounding space; record values below are not.
        in.Keys.clear();
        for (std::string_view name : splitAtSeparator(line.text, in.Separator)) {
          in.Keys.push_back(trimSpace(name));
        }
      }
      countdown_ = -1;
      return true;
    }

    // Saved once per run, after any header line and before the first record, so the names in use
    // are what a later run retrieves.
    if (!headersSaved_) {
      // A run that cannot keep its column names ends, rather than read on
      // beside the run the supervisor starts after the report.
      if (Error error = saveHeaders(in.CsvDir, in.Path, in.Keys)) {
        run.reportOnce(std::move(error));
        return false;
      }
      headersSaved_ = true;
    }
    std::string_view text = line.text;
    // A line holding only a carriage return is dropped; a trailing one is cut, so CRLF files give
    // the same fields.
    if (text == "\r") return true;
    if (text.ends_with('\r')) text.remove_suffix(1);
    LogObject record;
    const std::vector<std::string_view> pieces = splitAtSeparator(text, in.Separator);
    // Extra pieces are dropped and missing ones leave their keys unset: keys a,b,c with line "1,2"
    // give a=1, b=2.
    const std::size_t columns = std::min(pieces.size(), in.Keys.size());
    record.reserve(columns);
    for (std::size_t i = 0; i < columns; ++i) record.set(in.Keys[i], Value(pieces[i]));
    // The byte count is that of the full line including any carriage return; the position is the
    // line's end offset in its file.
    run.append(std::move(record), RecordPosition{line.endOffset, line.file, {}}, line.text.size());
    return true;
  }

 private:
  Tailcsv& input_;
  RoutineOutputs outputs_;
  // False means the header line sets Keys.
  bool keysKnown_ = false;
  bool fromHead_ = false;
  // Set once the keys are saved in this run.
  bool headersSaved_ = false;
  // Lines still to skip; 0 means the next line is the header; -1 means the header is passed.
  std::int64_t countdown_ = 0;
};

}  // namespace

// The source created here holds a reference to this object for as long as the routine uses it.
std::unique_ptr<Routine> Tailcsv::Start(TaskPool& pool, RoutineCall call, RoutineEnded ended) {
  return startFileRoutine(pool, std::move(call), std::move(ended),
                          FileRoutineOptions{Path, Common.Tag, pollInterval, idleFiles,
                                             "reading csv file ", metrics, stallAfter},
                          std::make_unique<CsvSource>(*this));
}

}  // namespace pelto::input
