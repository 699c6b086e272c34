#include "input/tailcsv.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/agent_log.h"
#include "common/file_follower.h"
#include "input/errors.h"
#include "input/outputs.h"
#include "input/position_files.h"
#include "input/taillog.h"

namespace pelto::input {

namespace {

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
  return 1;
}

// Length of the white space character (ASCII or Unicode) at `at`, 0 if
// there is none.
std::size_t spaceLength(std::string_view text, std::size_t at) {
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (at >= text.size()) return 0;
  const char c = text[at];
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
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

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
    begin = found + separator.size();
  }
  pieces.push_back(line.substr(begin));
  return pieces;
}

void Tailcsv::Read(const std::string& id, const Quit& quit, Channel<ErrorMessagePtr>& errors,
                   Channel<std::string>& success, bool recover) {
  Error failure;
  try {
    agentlog::info(fmt::format("Opening csv file {} in tailing mode...", Path));
    RoutineOutputs outputs;
    if (Error error = outputs.prepare(Common.Output)) {
      report(errors, id, std::move(error));
      return;
    }

    bool keysKnown = !Keys.empty();
    if (!keysKnown) {
      if (std::optional<std::vector<std::string>> saved = retrieveHeaders(CsvDir, Path)) {
        Keys = std::move(*saved);
        keysKnown = true;
      }
    }
    bool fromHead = ReadFromHead;
    // A stored position of another file of the entry is not used either.
    CsvStart start = readPosCsv(PosDir, Path, fromHead, keysKnown, Common.Tag);
    if (start.error.code() == ErrorCode::kOtherFile) {
      // Rotated while no routine ran: everything in the new file is unread.
      fromHead = true;
      agentlog::info(fmt::format(
          "The pos_file of input '{}' (path '{}') belongs to an earlier file of that path ({}). "
          "Start from head.",
          Common.Tag, Path, start.error.message()));
    } else if (start.error) {
      fromHead = true;
      agentlog::warning(
          fmt::format("Cannot read pos_file of input '{}' (path '{}'). Start from head. Error: {}",
                      Common.Tag, Path, start.error.message()));
    } else if (fromHead) {
      agentlog::info(fmt::format(
          "Start from head for input '{}' (path '{}') as specified in configuration file.",
          Common.Tag, Path));
    } else {
      agentlog::info(fmt::format("Found a pos_file for input '{}' (path '{}'). Start from there.",
                                 Common.Tag, Path));
    }

    FileFollower follower(Path, start.position.Offset, FollowerOptions{pollInterval},
                          start.position.File);
    Common.compileRegex();

    RunSettings settings;
    settings.common = &Common;
    settings.id = id;
    settings.workerFailureText = "file routine worker failed: ";
    settings.positions = std::make_unique<FilePositionStore>(PosDir, csvPosName(Common.Tag, Path),
                                                             start.position.Input);
    settings.errors = &errors;
    settings.success = &success;
    settings.recover = recover;
    settings.quit = quit;
    InputRun run(std::move(settings), kQueueCapacity);

    std::int64_t countdown = LinesToSkip;
    bool headersSaved = false;
    for (;;) {
      if (run.workerFailed() || quit->isClosed()) return;
      std::optional<FollowedLine> line = follower.tryNext();
      if (!line) {
        // A false hand-over means the worker failed: seen at the loop's top.
        if (!run.flush()) continue;
        if (follower.ended()) {
          reportFileEnded(run, follower.error(), Common.Tag, Path);
          return;
        }
        follower.waitForNews(idleFiles, *quit, std::chrono::steady_clock::duration::max());
        continue;
      }

      if (fromHead && countdown > 0) {
        --countdown;
        continue;
      }
      if (fromHead && countdown == 0) {
        if (!keysKnown) {
          Keys.clear();
          for (std::string_view name : splitAtSeparator(line->text, Separator)) {
            Keys.push_back(trimSpace(name));
          }
        }
        countdown = -1;
        continue;
      }

      if (!headersSaved) {
        // A run that cannot keep its column names ends, rather than read on
        // beside the run the supervisor starts after the report.
        if (Error error = saveHeaders(CsvDir, Path, Keys)) {
          run.reportOnce(std::move(error));
          return;
        }
        headersSaved = true;
      }
      std::string_view text = line->text;
      if (text == "\r") continue;
      if (text.ends_with('\r')) text.remove_suffix(1);
      LogObject record;
      const std::vector<std::string_view> pieces = splitAtSeparator(text, Separator);
      const std::size_t columns = std::min(pieces.size(), Keys.size());
      record.reserve(columns);
      for (std::size_t i = 0; i < columns; ++i) record.set(Keys[i], Value(pieces[i]));
      run.add(std::move(record), RecordPosition{line->endOffset, line->file, {}},
              line->text.size());
    }
  } catch (const std::exception& e) {
    failure = Error(fmt::format("reading csv file {} failed: {}", Path, e.what()));
  }
  agentlog::error(failure.message());
  report(errors, id, std::move(failure));
}

}  // namespace pelto::input
