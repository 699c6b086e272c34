/*
 * Reads and writes the small JSON files the file inputs keep for themselves: position files
 * holding an input path, a byte offset and an optional file signature, and CSV header files
 * holding column names. readObject is the shared reader; it caps the size, refuses empty or
 * non-object texts and turns them into kDamagedFile errors. readPosTail decodes a position,
 * readOwnPos adds the check that it belongs to the given path, and checkStoredFile adds the check
 * that the file at that path is still the one it was stored for. readPosCsv chains all three, with
 * a fallback to the older shared position file. Writers build the exact texts that the readers
 * accept back.
 */
#include "input/position_files.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <optional>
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
#include "platform/shared_file.h"

namespace pelto::input {

namespace {

// A position file is a path and a number; a header file a list of names.
// Anything far larger is not one of ours and is not read into memory.
constexpr std::size_t kMaxPositionBytes = 1u << 20;
constexpr std::size_t kMaxHeadersBytes = 16u << 20;

// Every format fault is reported as "<path>: <why>" with kDamagedFile, the one code
// retrieveHeaders turns into a warning.
Error damaged(const std::string& path, std::string_view why) {
  return Error(path + ": " + std::string(why), ErrorCode::kDamagedFile);
}

// The object a small file of ours holds, or why it holds none.
Result<LogObject> readObject(const std::string& path, std::size_t maxBytes) {
  // The read error passes through with its own code, so readPosTail can still tell a missing file
  // from a damaged one.
  Result<std::string> content = platform::readWholeFile(path, maxBytes);
  if (!content.ok()) return content.error();
  // An empty file is refused before decoding, so it reads as damaged rather than as a JSON error.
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
  // Encodes the path as a JSON string and decodes it back; if either step fails, the path is
  // returned as it is, and the caller's comparison falls back to an exact match.
  std::string quoted;
  json::appendString(quoted, path);
  Result<Value> back = json::decodeValue(quoted);
  if (!back.ok() || back->asString() == nullptr) return path;
  return *back->asString();
}

// Lowercase hexadecimal without a prefix, e.g. 255 gives "ff"; fromHexText reads the same form
// back.
std::string hexText(std::uint64_t number) { return fmt::format("{:x}", number); }

std::optional<std::uint64_t> fromHexText(const Value* value) {
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  if (text == nullptr) return std::nullopt;
  const char* end = text->data() + text->size();
  std::uint64_t number = 0;
  // Base 16 without sign or "0x"; the whole text must be consumed, so "1f" gives 31 but "1g" or
  // "1f " give nullopt.
  const auto [at, error] = std::from_chars(text->data(), end, number, 16);
  if (error != std::errc() || at != end) return std::nullopt;
  return number;
}

// The file identity members of a position file: none (written before they
// existed), all of them, or a damaged file. Their numbers can exceed what a
// JSON number holds exactly, hence hexadecimal texts.
Result<std::optional<platform::FileSignature>> readSignature(const LogObject& object,
                                                             const std::string& path) {
  const Value* volume = object.find("volume");
  const Value* index = object.find("index");
  const Value* hash = object.find("fingerprint");
  const Value* bytes = object.find("fingerprint_bytes");
  // All four members absent is the older format and not an error; any one of them present requires
  // all four to be well formed.
  if (volume == nullptr && index == nullptr && hash == nullptr && bytes == nullptr) {
    return std::optional<platform::FileSignature>();
  }
  const std::optional<std::uint64_t> volumeNumber = fromHexText(volume);
  const std::optional<std::uint64_t> indexNumber = fromHexText(index);
  const std::optional<std::uint64_t> hashNumber = fromHexText(hash);
  const double* length = bytes != nullptr ? bytes->asDouble() : nullptr;
  // The byte count must be a whole number from 0 to kFingerprintBytes; !(x >= 0) also rejects NaN,
  // and the cast round trip rejects fractions, e.g. 12.5 casts to 12, which differs, so the file
  // is damaged.
  if (!volumeNumber || !indexNumber || !hashNumber || length == nullptr || !(*length >= 0) ||
      *length > static_cast<double>(platform::kFingerprintBytes) ||
      *length != static_cast<double>(static_cast<std::int64_t>(*length))) {
    return damaged(path,
                   "\"volume\", \"index\", \"fingerprint\" and \"fingerprint_bytes\" do not "
                   "name a file");
  }
  return std::optional<platform::FileSignature>(platform::FileSignature{
      platform::FileIdentity{*volumeNumber, *indexNumber},
      platform::Fingerprint{*hashNumber, static_cast<std::int64_t>(*length)}});
}

std::filesystem::path fromUtf8(const std::string& text) {
  // Going through std::u8string makes the bytes be taken as UTF-8 instead of the native narrow
  // encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Strips the "=" padding, e.g. "a" encodes to "YQ==" and gives "YQ"; an input whose encoding is
// all "=" or empty gives an empty text.
std::string unpaddedBase64(std::string_view bytes) {
  std::string encoded = base64Encode(bytes);
  const std::size_t first = encoded.find_first_not_of('=');
  if (first == std::string::npos) return "";
  const std::size_t last = encoded.find_last_not_of('=');
  return encoded.substr(first, last - first + 1);
}

}  // namespace

std::string buildPathPosDir(std::string_view dir, std::string_view name) {
  // E.g. dir "/pos" and name "app.log" give "/pos/app.log_offset.pos"; readers and writers must
  // both go through here to agree on the name.
  return platform::joinPath(dir, name) + "_offset.pos";
}

Result<PosFile> readPosTail(const std::string& dir, const std::string& name) {
  const std::string path = buildPathPosDir(dir, name);
  Result<LogObject> object = readObject(path, kMaxPositionBytes);
  if (!object.ok()) {
    // The read failed, so the path is looked up to decide the code: only a path that does not
    // exist becomes kNoPositionFile, keeping the read error's message; every other failure is
    // returned unchanged.
    Result<platform::PathState> atPath = platform::stateOf(path);
    if (!atPath.ok() && atPath.error().code() == ErrorCode::kNotFound) {
      return Error(object.error().message(), ErrorCode::kNoPositionFile);
    }
    return object.error();
  }
  PosFile position;
  // A missing or null "input" leaves Input empty, which readOwnPos then treats as another file's
  // position.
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
      // E.g. -3 or 1.5 fail here, while -0.0 passes the test and casts to 0.
      return damaged(path, "\"offset\" is not a whole number from 0 up");
    }
    position.Offset = static_cast<std::int64_t>(*number);
  }
  // The identity is read last, so a malformed identity fails the whole read even when "input" and
  // "offset" are fine.
  Result<std::optional<platform::FileSignature>> file = readSignature(*object, path);
  if (!file.ok()) return file.error();
  position.File = *file;
  return position;
}

Result<PosFile> readOwnPos(const std::string& dir, const std::string& name,
                           const std::string& path) {
  Result<PosFile> stored = readPosTail(dir, name);
  if (!stored.ok()) return stored;
  // Accepts both the exact path and the form it takes after a JSON round trip, since the writer
  // stored the encoded form.
  if (stored->Input != path && stored->Input != afterJsonRoundTrip(path)) {
    return Error(buildPathPosDir(dir, name) + " holds the position of another file ('" +
                     stored->Input + "')",
                 ErrorCode::kForeignPosition);
  }
  return stored;
}

Error checkStoredFile(const PosFile& stored, const std::string& path) {
  // Each early return passes the position: no identity to compare, a file that cannot be opened or
  // looked at, or a comparison that itself fails.
  if (!stored.File) return {};
  Result<platform::SharedFile> file = platform::SharedFile::open(path);
  if (!file.ok()) return {};
  Result<platform::FileState> state = file->state();
  if (!state.ok()) return {};
  Result<bool> same = platform::isSameFile(*file, *state, *stored.File);
  if (!same.ok() || *same) return {};
  // The identity decides the message: the same volume and index mean the head bytes changed, and a
  // different identity means another file now sits at the path.
  return Error(state->identity == stored.File->identity
                   ? "the file's first bytes differ from those the position was stored with"
                   : "another file than the one the position was stored for is at the path",
               ErrorCode::kOtherFile);
}

std::string positionText(std::string_view input, std::int64_t offset,
                         const std::optional<platform::FileSignature>& file) {
  // Built by hand to the exact four-blank layout without a final line feed, the offset as a
  // decimal integer, e.g. {"input": "/a.log", "offset": 42} spread over four lines.
  std::string text = "{\n    \"input\": ";
  json::appendString(text, input);
  text += ",\n    \"offset\": ";
  text += std::to_string(offset);
  if (file) {
    // Volume, index and hash are written as quoted hexadecimal texts, the byte count as a plain
    // decimal number, matching what readSignature accepts.
    text += ",\n    \"volume\": \"" + hexText(file->identity.volume);
    text += "\",\n    \"index\": \"" + hexText(file->identity.index);
    text += "\",\n    \"fingerprint\": \"" + hexText(file->head.hash);
    text += "\",\n    \"fingerprint_bytes\": " + std::to_string(file->head.bytes);
  }
  text += "\n}";
  return text;
}

Error writeCurPos(const std::string& dir, const std::string& input, std::int64_t offset,
                  const std::string& name, const std::optional<platform::FileSignature>& file) {
  // Written with owner-only permission bits, as the file holds a path.
  return platform::writeFileWithMode(buildPathPosDir(dir, name), positionText(input, offset, file),
                                     kOwnerOnly);
}

std::string csvPosName(std::string_view tag, std::string_view path) {
  std::string base = platform::baseName(path);
  // Long enough to recognise the file by; the hash keeps names apart.
  constexpr std::size_t kMaxBase = 64;
  // E.g. a 70-byte base name is cut to 64 bytes; if byte 64 continues a UTF-8 character
  // (10xxxxxx), the cut moves back to that character's first byte, so no character is split.
  if (base.size() > kMaxBase) {
    std::size_t cut = kMaxBase;
    // Not inside a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  std::string name(tag);
  name += '_';
  name += base;
  name += '_';
  // The hash covers the full path, not the shortened base, so different paths that share a long
  // base name still get different suffixes, e.g. "t_a.csv_<hex of fnv1a(path)>".
  name += hexText(platform::fnv1a(path));
  return name;
}

Error RemovePosFile(const std::string& dir, const std::string& name) {
  const std::string path = buildPathPosDir(dir, name);
  std::error_code error;
  // remove returns false without setting an error when nothing was there; that case is turned into
  // a not-found error so the caller always sees a failure.
  if (!std::filesystem::remove(fromUtf8(path), error)) {
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    return Error("remove " + path + ": " + error.message());
  }
  // Logged only after a successful removal.
  agentlog::info("Removed pos of file: " + path);
  return {};
}

CsvStart readPosCsv(const std::string& posDir, const std::string& path, bool fromHead,
                    bool keysKnown, const std::string& tag) {
  // The default start is the head of `path` with no signature and no error; every early way out
  // leaves it that way.
  CsvStart start{PosFile{path, 0, std::nullopt}, Error(), std::nullopt};
  if (fromHead) return start;
  Result<PosFile> stored = readOwnPos(posDir, csvPosName(tag, path), path);
  // Only a missing per-file position falls back to the shared `tag` file; a damaged or foreign
  // per-file position is reported and does not fall back. If the fallback fails too, its error
  // replaces the first.
  if (!stored.ok() && stored.error().code() == ErrorCode::kNoPositionFile) {
    // Until this file stores a position of its own, the entry's shared
    // position file, written before each file had one, may hold it.
    stored = readOwnPos(posDir, tag, path);
  }
  if (stored.ok()) {
    // A replaced file keeps its old position in `left` for the caller, while the start stays at
    // (path, 0) with the kOtherFile error.
    if (Error other = checkStoredFile(*stored, path)) {
      start.left = std::move(*stored);
      stored = std::move(other);
    }
  }
  if (!stored.ok()) {
    start.error = stored.error();
  } else if (keysKnown) {
    start.position = std::move(*stored);
  } else {
    start.error = Error("pos found, but headers not found", ErrorCode::kHeadersNotFound);
  }
  return start;
}

std::string buildPathCsvDir(std::string_view dir, std::string_view filePath) {
  // The whole path is Base64-encoded, unpadded, so each CSV file gets its own header file name.
  return platform::joinPath(dir, unpaddedBase64(filePath)) + "_headers.txt";
}

std::string headersText(const std::vector<std::string>& keys) {
  // The names are stored as a list under "offset", the member retrieveHeaders reads back.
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
  // "/" is a Base64 character, so the name may point into a subdirectory, which is created first;
  // other names need no directory work.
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
    if (object.error().code() == ErrorCode::kDamagedFile) {
      agentlog::warning("Cannot use header file " + object.error().message() +
                        ". The column names will come from the header line.");
    }
    return std::nullopt;
  }
  std::vector<std::string> keys;
  const Value* names = object->find("offset");
  const List* list = names != nullptr ? names->asList() : nullptr;
  // An empty list is refused like a missing one, so the header line is read again.
  bool usable = list != nullptr && !list->empty();
  if (usable) {
    for (const Value& name : *list) {
      // A single non-text element rejects the whole list, and the names gathered so far are
      // dropped.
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
