#include "input/position_files.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "common/agent_log.h"
#include "common/base64.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log_object.h"
#include "input/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace pelto::input {

namespace {

// A position file is a path and a number; a header file a list of names.
// Anything far larger is not one of ours and is not read into memory.
constexpr std::size_t kMaxPositionBytes = 1u << 20;
constexpr std::size_t kMaxHeadersBytes = 16u << 20;

Error damaged(const std::string& path, std::string_view why) {
  return Error(path + ": " + std::string(why), kDamagedFile);
}

// The object a small file of ours holds, or why it holds none.
Result<LogObject> readObject(const std::string& path, std::size_t maxBytes) {
  Result<std::string> content = platform::readWholeFile(path, maxBytes);
  if (!content.ok()) return content.error();
  if (content->empty()) return damaged(path, "the file is empty");
  Result<Value> value = json::decodeValue(*content);
  if (!value.ok()) return damaged(path, "not JSON: " + value.error().message());
  LogObject* object = value->asObject();
  if (object == nullptr) return damaged(path, "not a JSON object");
  return std::move(*object);
}

// `path` as it reads back after being written into a JSON text: bytes that
// are not UTF-8 come back as U+FFFD.
std::string afterJsonRoundTrip(const std::string& path) {
  std::string quoted;
  json::appendString(quoted, path);
  Result<Value> back = json::decodeValue(quoted);
  if (!back.ok() || back->asString() == nullptr) return path;
  return *back->asString();
}

std::filesystem::path fromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string unpaddedBase64(std::string_view bytes) {
  std::string encoded = base64Encode(bytes);
  const std::size_t first = encoded.find_first_not_of('=');
  if (first == std::string::npos) return "";
  const std::size_t last = encoded.find_last_not_of('=');
  return encoded.substr(first, last - first + 1);
}

}  // namespace

std::string buildPathPosDir(std::string_view dir, std::string_view name) {
  return platform::joinPath(dir, name) + "_offset.pos";
}

Result<PosFile> readPosTail(const std::string& dir, const std::string& name) {
  const std::string path = buildPathPosDir(dir, name);
  Result<LogObject> object = readObject(path, kMaxPositionBytes);
  if (!object.ok()) return object.error();
  PosFile position;
  if (const Value* input = object->find("input"); input != nullptr && !input->isNull()) {
    if (input->asString() == nullptr) return damaged(path, "\"input\" is not a text");
    position.Input = *input->asString();
  }
  if (const Value* offset = object->find("offset"); offset != nullptr && !offset->isNull()) {
    const double* number = offset->asDouble();
    // Every JSON number decodes to a double; offsets are whole and well
    // below 2^63, where a double converts exactly.
    if (number == nullptr || !(*number >= 0 && *number < 9223372036854775808.0) ||
        *number != static_cast<double>(static_cast<std::int64_t>(*number))) {
      return damaged(path, "\"offset\" is not a whole number from 0 up");
    }
    position.Offset = static_cast<std::int64_t>(*number);
  }
  return position;
}

Result<PosFile> readOwnPos(const std::string& dir, const std::string& name,
                           const std::string& path) {
  Result<PosFile> stored = readPosTail(dir, name);
  if (!stored.ok()) return stored;
  if (stored->Input != path && stored->Input != afterJsonRoundTrip(path)) {
    return Error(buildPathPosDir(dir, name) + " holds the position of another file ('" +
                     stored->Input + "')",
                 kForeignPosition);
  }
  return stored;
}

std::string positionText(std::string_view input, std::int64_t offset) {
  std::string text = "{\n    \"input\": ";
  json::appendString(text, input);
  text += ",\n    \"offset\": ";
  text += std::to_string(offset);
  text += "\n}";
  return text;
}

Error writeCurPos(const std::string& dir, const std::string& input, std::int64_t offset,
                  const std::string& name) {
  return platform::writeFileWithMode(buildPathPosDir(dir, name), positionText(input, offset),
                                     kOwnerOnly);
}

Error RemovePosFile(const std::string& dir, const std::string& name) {
  const std::string path = buildPathPosDir(dir, name);
  std::error_code error;
  if (!std::filesystem::remove(fromUtf8(path), error)) {
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    return Error("remove " + path + ": " + error.message());
  }
  agentlog::info("Removed pos of file: " + path);
  return {};
}

CsvStart readPosCsv(const std::string& posDir, const std::string& path, bool fromHead,
                    bool keysKnown, const std::string& tag) {
  CsvStart start{PosFile{path, 0}, Error()};
  if (fromHead) return start;
  Result<PosFile> stored = readOwnPos(posDir, tag, path);
  if (!stored.ok()) {
    start.error = stored.error();
  } else if (keysKnown) {
    start.position = std::move(*stored);
  } else {
    start.error = Error("pos found, but headers not found", kHeadersNotFound);
  }
  return start;
}

std::string buildPathCsvDir(std::string_view dir, std::string_view filePath) {
  return platform::joinPath(dir, unpaddedBase64(filePath)) + "_headers.txt";
}

std::string headersText(const std::vector<std::string>& keys) {
  List names(keys.begin(), keys.end());
  LogObject content;
  content.set("offset", Value(std::move(names)));
  std::string text;
  json::WriteOptions options;
  options.indent = 4;
  // Texts and lists of texts always encode.
  (void)json::appendObject(text, content, options);
  return text;
}

Error saveHeaders(const std::string& dir, const std::string& filePath,
                  const std::vector<std::string>& keys) {
  const std::string path = buildPathCsvDir(dir, filePath);
  if (unpaddedBase64(filePath).find('/') != std::string::npos) {
    if (Error error = platform::makeDirectories(platform::parentDirectory(path))) return error;
  }
  return platform::writeFileWithMode(path, headersText(keys), kOwnerOnly);
}

std::optional<std::vector<std::string>> retrieveHeaders(const std::string& dir,
                                                        const std::string& filePath) {
  const std::string path = buildPathCsvDir(dir, filePath);
  Result<LogObject> object = readObject(path, kMaxHeadersBytes);
  if (!object.ok()) {
    // A missing file is the usual first run; only a damaged one is news.
    if (object.error().kind() == kDamagedFile) {
      agentlog::warning("Cannot use header file " + object.error().message() +
                        ". The column names will come from the header line.");
    }
    return std::nullopt;
  }
  std::vector<std::string> keys;
  const Value* names = object->find("offset");
  const List* list = names != nullptr ? names->asList() : nullptr;
  bool usable = list != nullptr && !list->empty();
  if (usable) {
    for (const Value& name : *list) {
      if (name.asString() == nullptr) {
        usable = false;
        break;
      }
      keys.push_back(*name.asString());
    }
  }
  if (!usable) {
    agentlog::warning("Cannot use header file " + path +
                      ": \"offset\" is not a list of column names. The column names will come "
                      "from the header line.");
    return std::nullopt;
  }
  return keys;
}

}  // namespace pelto::input
