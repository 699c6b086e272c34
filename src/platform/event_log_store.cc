/*
 * Keeps event log channels as files in one directory: each channel is a "<escaped name>.events"
 * file with one tab-separated, escaped record per line, and it may have a "<name>.channel" kind
 * file that holds its name, type and enabled flag. encodeRecord writes a line in the first layout,
 * or in the second when the event has a user SID, named data or is forwarded, and decodeRecord
 * reads either one back. Readers take only lines that end in a newline, so a line still being
 * appended is left for a later read. lastRecordId scans backward for the newest record that
 * decodes, and seekAfterRecord scans forward to a bookmark's position. Lookup and listing merge
 * the files found with four standard channels, folding case.
 */
#include "platform/event_log_store.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>

#include "platform/files.h"
#include "platform/paths.h"

namespace pelto::platform::eventstore {

namespace {

// The first field of every line; a later layout gets another mark. The
// second layout is the first's fields followed by the user SID, the
// RenderingInfo flag and the named data as name and value fields.
constexpr std::string_view kLayoutMark = "1";
constexpr std::string_view kSecondLayoutMark = "2";
// Mark, record id, file time, channel, provider, event id, qualifiers, level, task, opcode,
// keywords, process id, thread id, computer, version, metadata flag and message, in the order
// decodeRecord indexes them.
constexpr std::size_t kFieldCount = 17;
// The 17 above, plus the user SID and the forwarded flag, before any name and value pairs.
constexpr std::size_t kSecondLayoutFieldCount = 19;
// Bounds the fields of one line: a damaged line cannot make the reader
// collect without end.
constexpr std::size_t kMaxDataItems = 1000;

// Both directions copy the runs between escapes whole rather than a byte
// at a time: every event is encoded once and decoded by every subscription,
// and its message is most of the line.
void appendEscaped(std::string& out, std::string_view text) {
  // `run` is where the bytes not yet copied start; for "a\tb" the loop appends "a" and "\\t" at i
  // = 1, sets run to 2, and the tail appends "b". Escaping tab and line ends keeps fields and
  // lines apart.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* escape = nullptr;
    switch (text[i]) {
      case '\\':
        escape = "\\\\";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
    }
    if (escape == nullptr) continue;
    out.append(text.data() + run, i - run);
    out += escape;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Undoes appendEscaped: "a\\nb" becomes "a", a newline, "b". A lone trailing backslash or an
// unknown escape fails, which makes decodeRecord reject the whole line.
bool unescape(std::string_view field, std::string& out) {
  out.clear();
  out.reserve(field.size());
  for (;;) {
    const std::size_t slash = field.find('\\');
    out.append(field.substr(0, slash));
    if (slash == std::string_view::npos) return true;
    if (slash + 1 == field.size()) return false;
    switch (field[slash + 1]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return false;
    }
    field.remove_prefix(slash + 2);
  }
}

// Parses through a 64-bit value and then checks the range of T, so "300" fails for an 8-bit type.
// Empty text, trailing characters, a sign that from_chars rejects, or a 64-bit overflow all fail
// as well.
template <class T>
bool parseNumber(std::string_view text, T& value) {
  std::int64_t wide = 0;
  std::uint64_t uwide = 0;
  if constexpr (std::numeric_limits<T>::is_signed) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    value = static_cast<T>(wide);
    return wide >= std::numeric_limits<T>::min() && wide <= std::numeric_limits<T>::max();
  } else {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uwide);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    value = static_cast<T>(uwide);
    return uwide <= std::numeric_limits<T>::max();
  }
}

// Strips only spaces and tabs, for keyword names such as "Audit Success, Classic".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kEventsSuffix = ".events";
constexpr std::string_view kKindSuffix = ".channel";
constexpr std::size_t kMaxKindFileBytes = 64 * 1024;

// "<name>.channel" for "<name>.events".
std::string kindFileName(std::string_view eventsFileName) {
  eventsFileName.remove_suffix(kEventsSuffix.size());
  return std::string(eventsFileName) + std::string(kKindSuffix);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The channel name a file name stands for, folded to lower case.
std::string nameOfFile(std::string_view stem) {
  std::string name;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] == '%' && i + 2 < stem.size() && hexDigit(stem[i + 1]) >= 0 &&
        hexDigit(stem[i + 2]) >= 0) {
      name += static_cast<char>(hexDigit(stem[i + 1]) * 16 + hexDigit(stem[i + 2]));
      i += 2;
    } else {
      name += stem[i];
    }
  }
  return name;
}

// Reads the first line as "name<TAB>type<TAB>enabled", for example "Setup\t1\t1". A missing tab, a
// type that is not a number in full, or an empty name gives nullopt. Any enabled text other than
// "0" counts as enabled.
std::optional<ChannelInfo> readKindFile(const std::string& path) {
  Result<std::string> text = readWholeFile(path, kMaxKindFileBytes);
  if (!text.ok()) return std::nullopt;
  std::string_view line = *text;
  if (std::size_t end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  const std::size_t firstTab = line.find('\t');
  // If firstTab is npos, the +1 wraps to 0; the check below rejects that case anyway.
  const std::size_t secondTab = line.find('\t', firstTab + 1);
  if (firstTab == std::string_view::npos || secondTab == std::string_view::npos) {
    return std::nullopt;
  }
  ChannelInfo info;
  info.name = std::string(line.substr(0, firstTab));
  const std::string_view type = line.substr(firstTab + 1, secondTab - firstTab - 1);
  auto [end, ec] = std::from_chars(type.data(), type.data() + type.size(), info.type);
  if (ec != std::errc() || end != type.data() + type.size() || info.name.empty()) {
    return std::nullopt;
  }
  info.enabled = line.substr(secondTab + 1) != "0";
  return info;
}

// The channel of the events file `fileName` in `directory`: its kind file,
// else its first event's channel name, else the name the file stands for.
ChannelInfo channelOfFile(const std::string& directory, const std::string& fileName) {
  if (std::optional<ChannelInfo> kind = readKindFile(joinPath(directory, kindFileName(fileName)))) {
    return *kind;
  }
  ChannelInfo info;
  ChannelReader reader(joinPath(directory, fileName));
  std::vector<std::string> lines;
  // A name is taken from the file's first record only when the read reports no error and yields a
  // line.
  if (!reader.readLines(lines, 1) && !lines.empty()) {
    if (Result<EventRecord> first = decodeRecord(lines.front()); first.ok()) {
      info.name = first->channel;
    }
  }
  // A record's name is kept only if it maps back to this very file. Otherwise the file name is
  // decoded: an empty "application.events" gives "application", and one whose first record says
  // "Application" keeps that case.
  if (info.name.empty() || channelFileName(info.name) != fileName) {
    info.name =
        nameOfFile(std::string_view(fileName).substr(0, fileName.size() - kEventsSuffix.size()));
  }
  return info;
}

std::string foldedCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Used when no file exists for such a name, and as the starting set of listChannels. Setup alone
// has type 1.
constexpr ChannelInfo kStandardChannels[] = {
    {"Application", 0, true}, {"Security", 0, true}, {"Setup", 1, true}, {"System", 0, true}};

}  // namespace

// A non-empty PELTO_EVENTLOG_DIR takes the place of the default directory.
std::string storeDirectory() {
  const char* dir = std::getenv("PELTO_EVENTLOG_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return defaultStoreDirectory();
}

// Keeps lower-cased letters, digits, '-', '_' and any '.' that is not first, and writes each other
// byte as '%' with two upper-case hex digits. "Microsoft-Windows-Sysmon/Operational" becomes
// "microsoft-windows-sysmon%2Foperational.events". Names that differ only in case therefore share
// one file, and a leading '.' is escaped, so ".." becomes "%2E." and never names a directory.
std::string channelFileName(std::string_view channel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (std::size_t i = 0; i < channel.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(channel[i]);
    // ASCII folding only; each byte of a multibyte character is escaped on its own.
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
  }
  return name + ".events";
}

std::string channelPath(const std::string& directory, std::string_view channel) {
  return joinPath(directory, channelFileName(channel));
}

bool isStandardChannel(std::string_view channel) {
  for (std::string_view standard : {"Application", "Security", "Setup", "System"}) {
    if (equalsIgnoringCase(channel, standard)) return true;
  }
  return false;
}

// Splits on commas, trims each name and matches it case-insensitively. Unknown or repeated names
// change nothing, and an empty list gives 0. For "Audit Success, Classic" the result is
// 0x0020000000000000 | 0x0080000000000000 = 0x00A0000000000000.
std::uint64_t keywordMask(std::string_view names) {
  struct Known {
    std::string_view name;
    std::uint64_t bit;
  };
  static constexpr Known kKnown[] = {
      {"Response Time", 0x0001000000000000}, {"WDI Diag", 0x0004000000000000},
      {"SQM", 0x0008000000000000},           {"Audit Failure", 0x0010000000000000},
      {"Audit Success", 0x0020000000000000}, {"Correlation Hint", 0x0040000000000000},
      {"Classic", 0x0080000000000000},
  };
  std::uint64_t mask = 0;
  while (!names.empty()) {
    std::size_t comma = names.find(',');
    std::string_view name = trim(names.substr(0, comma));
    for (const Known& known : kKnown) {
      if (equalsIgnoringCase(name, known.name)) mask |= known.bit;
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return mask;
}

// The field order must stay in step with the indices in decodeRecord.
std::string encodeRecord(const EventRecord& r) {
  std::string line;
  line.reserve(128 + r.message.size() + r.channel.size() + r.provider.size());
  auto number = [&](auto value) {
    line += std::to_string(value);
    line += '\t';
  };
  auto text = [&](std::string_view value) {
    appendEscaped(line, value);
    line += '\t';
  };
  // The second layout is written only when one of its extra fields has something in it.
  const bool second = !r.userSid.empty() || !r.data.empty() || r.forwarded;
  line += second ? kSecondLayoutMark : kLayoutMark;
  line += '\t';
  number(r.recordId);
  number(r.fileTime);
  text(r.channel);
  text(r.provider);
  number(r.eventId);
  // An absent qualifier leaves the field empty, which decodeRecord tells apart from 0.
  if (r.qualifiers) line += std::to_string(*r.qualifiers);
  line += '\t';
  number(static_cast<unsigned>(r.level));
  number(r.task);
  number(static_cast<unsigned>(r.opcode));
  text(r.keywords);
  number(r.processId);
  number(r.threadId);
  text(r.computer);
  number(static_cast<unsigned>(r.version));
  line += r.hasMetadata ? "1\t" : "0\t";
  // The message is the last field of the first layout, with no tab after it.
  appendEscaped(line, r.message);
  if (second) {
    line += '\t';
    appendEscaped(line, r.userSid);
    line += r.forwarded ? "\t1" : "\t0";
    for (const auto& [name, value] : r.data) {
      line += '\t';
      appendEscaped(line, name);
      line += '\t';
      appendEscaped(line, value);
    }
  }
  // Readers take a line only once this newline is there.
  line += '\n';
  return line;
}

// Takes one line without its newline.
Result<EventRecord> decodeRecord(std::string_view line) {
  std::vector<std::string_view> fields;
  fields.reserve(kFieldCount);
  for (;;) {
    std::size_t tab = line.find('\t');
    // Checked before each push, so a damaged line ends with an error after at most 2019 fields,
    // before collecting more.
    if (fields.size() == kSecondLayoutFieldCount + 2 * kMaxDataItems) {
      return Error("event record has more fields than expected");
    }
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  // The first layout has exactly 17 fields. The second has at least 19 and an even count beyond
  // that: one data pair gives 21.
  const bool first = fields[0] == kLayoutMark && fields.size() == kFieldCount;
  const bool second = fields[0] == kSecondLayoutMark && fields.size() >= kSecondLayoutFieldCount &&
                      (fields.size() - kSecondLayoutFieldCount) % 2 == 0;
  if (!first && !second) return Error("event record is not in the expected layout");
  EventRecord r;
  std::uint16_t qualifiers = 0;
  unsigned metadata = 0;
  // The && chain stops at the first field that fails to parse or unescape.
  bool ok = parseNumber(fields[1], r.recordId) && parseNumber(fields[2], r.fileTime) &&
            unescape(fields[3], r.channel) && unescape(fields[4], r.provider) &&
            parseNumber(fields[5], r.eventId) &&
            (fields[6].empty() || parseNumber(fields[6], qualifiers)) &&
            parseNumber(fields[7], r.level) && parseNumber(fields[8], r.task) &&
            parseNumber(fields[9], r.opcode) && unescape(fields[10], r.keywords) &&
            parseNumber(fields[11], r.processId) && parseNumber(fields[12], r.threadId) &&
            unescape(fields[13], r.computer) && parseNumber(fields[14], r.version) &&
            parseNumber(fields[15], metadata) && metadata <= 1 && unescape(fields[16], r.message);
  if (ok && second) {
    unsigned forwarded = 0;
    ok = unescape(fields[17], r.userSid) && parseNumber(fields[18], forwarded) && forwarded <= 1;
    r.forwarded = forwarded == 1;
    for (std::size_t i = kSecondLayoutFieldCount; ok && i < fields.size(); i += 2) {
      std::string name, value;
      ok = unescape(fields[i], name) && unescape(fields[i + 1], value);
      r.data.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!ok) return Error("event record has a malformed field");
  // Qualifiers are set only from a non-empty field, so an absent one stays unset.
  if (!fields[6].empty()) r.qualifiers = qualifiers;
  r.hasMetadata = metadata == 1;
  return r;
}

// Decodes UTF-8. Each lead byte that does not start a valid sequence becomes one U+FFFD, and
// decoding goes on from the next byte.
std::u16string toUtf16(std::string_view text) {
  // Never more units than bytes: written through a pointer, then trimmed.
  std::u16string out(text.size(), u'\0');
  char16_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t c = *p;
    if (c < 0x80) {
      *o++ = static_cast<char16_t>(c);
      ++p;
      continue;
    }
    int extra;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, c &= 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, c &= 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, c &= 0x07, min = 0x10000;
    } else {
      *o++ = u'\uFFFD';
      ++p;
      continue;
    }
    // The lead byte must have `extra` bytes after it inside the text.
    bool valid = end - p > extra;
    for (int i = 1; valid && i <= extra; ++i) {
      valid = (p[i] & 0xC0) == 0x80;
      c = (c << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. C0 80 fails with c = 0 < 0x80,
    // and the 0x80 left over then gives a second U+FFFD.
    if (!valid || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      *o++ = u'\uFFFD';
      ++p;
      continue;
    }
    p += extra + 1;
    // U+1F600: 0xF600 after the subtraction gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
    // 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(c);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// Reads 64 KiB blocks backward from `size` and returns the id of the last complete line that
// decodes. It returns 0 when a read comes up short or no line decodes.
std::uint64_t lastRecordId(const ReadAtFn& readAt, std::int64_t size) {
  constexpr std::int64_t kBlock = 64 * 1024;
  // The file's bytes from `pos` on, up to the end of the last line not yet
  // examined. Bytes after the last "\n" belong to no complete line.
  std::string tail;
  std::int64_t pos = size;
  while (pos > 0) {
    std::int64_t chunk = std::min(kBlock, pos);
    pos -= chunk;
    std::string block(static_cast<std::size_t>(chunk), '\0');
    if (readAt(block.data(), block.size(), pos) != chunk) return 0;
    tail.insert(0, block);
    for (;;) {
      std::size_t end = tail.rfind('\n');
      if (end == std::string::npos) break;
      std::size_t previous = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
      // The line may start in an earlier block, so the next block is read before it is decoded.
      if (previous == std::string::npos && pos > 0) break;  // starts in a block not read yet
      std::size_t start = previous == std::string::npos ? 0 : previous + 1;
      Result<EventRecord> record = decodeRecord(std::string_view(tail).substr(start, end - start));
      if (record) return record->recordId;
      // Drops the line that did not decode and everything after it, so the search moves on to the
      // line before.
      tail.resize(start);
    }
  }
  return 0;
}

// `available` counts the bytes from `offset` on. The first read is maxBytes long (at least 1), and
// the size doubles until a newline turns up. Complete lines are appended without their newlines,
// and `offset` moves just past the last newline. With "ab\ncd\nef", it yields "ab" and "cd" and
// adds 6 to `offset`, leaving "ef". It returns false only when a read fails.
bool takeCompleteLines(const ReadAtFn& readAt, std::int64_t available, std::size_t maxBytes,
                       std::int64_t& offset, std::vector<std::string>& lines) {
  if (available <= 0) return true;
  std::size_t want = std::max<std::size_t>(maxBytes, 1);
  std::string buffer;
  std::size_t lastNewline;
  for (;;) {
    std::size_t size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(want), available));
    buffer.resize(size);
    std::int64_t n = readAt(buffer.data(), size, offset);
    if (n < 0) return false;
    buffer.resize(static_cast<std::size_t>(n));
    lastNewline = buffer.rfind('\n');
    if (lastNewline != std::string::npos) break;
    // One line longer than a batch: read further, unless this is all there
    // is and the line is still being written.
    if (n >= available) return true;
    want *= 2;
  }
  std::string_view complete(buffer.data(), lastNewline);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = complete.find('\n', start);
    lines.emplace_back(complete.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  offset += static_cast<std::int64_t>(lastNewline) + 1;
  return true;
}

void ChannelReader::seek(std::int64_t offset) { offset_ = offset; }

// Rescans from the start of the file. It stops with the offset at the first line whose id is
// greater than recordId, and it returns whether that exact id was seen. If no greater id is found,
// the offset stays where the last read left it.
bool ChannelReader::seekAfterRecord(std::uint64_t recordId) {
  offset_ = 0;
  bool found = false;
  std::vector<std::string> lines;
  for (;;) {
    std::int64_t batchStart = offset_;
    lines.clear();
    if (readLines(lines) || lines.empty()) return found;
    std::int64_t lineStart = batchStart;
    for (const std::string& line : lines) {
      Result<EventRecord> record = decodeRecord(line);
      if (record && record->recordId == recordId) found = true;
      if (record && record->recordId > recordId) {
        offset_ = lineStart;
        return found;
      }
      // Each line is counted with the newline that ended it, so lineStart stays the file offset of
      // the next line.
      lineStart += static_cast<std::int64_t>(line.size()) + 1;
    }
  }
}

Result<std::uint64_t> appendEvent(const std::string& directory, EventRecord& record) {
  ChannelWriter writer(directory, record.channel);
  return writer.append(record);
}

ChannelWriter::ChannelWriter(std::string directory, std::string channel)
    : directory_(std::move(directory)),
      channel_(std::move(channel)),
      path_(channelPath(directory_, channel_)) {}

ChannelReader::ChannelReader(std::string path) : path_(std::move(path)) {}

// A tab or a line end in the name would break the kind file's single tab-separated line. A missing
// events file is created empty and an existing one is left as it is, but the kind file is
// rewritten on every call. A failure to create the directory shows up as a failed write.
Error configureChannel(const std::string& directory, const ChannelInfo& channel) {
  if (channel.name.empty() || channel.name.find_first_of("\t\n\r") != std::string::npos) {
    return Error("a channel name is not empty and holds no tab or line end");
  }
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  const std::string events = channelPath(directory, channel.name);
  if (!fileExists(events)) {
    if (Error error = writeFileWithMode(events, "", 0644)) return error;
  }
  const std::string line = channel.name + "\t" + std::to_string(channel.type) + "\t" +
                           (channel.enabled ? "1" : "0") + "\n";
  return writeFileWithMode(joinPath(directory, kindFileName(channelFileName(channel.name))), line,
                           0644);
}

// An existing file decides, through its kind file, its first record or its name. Failing that, a
// standard name matches case-insensitively; any other name gives nullopt.
std::optional<ChannelInfo> findChannel(const std::string& directory, std::string_view channel) {
  const std::string fileName = channelFileName(channel);
  if (fileExists(joinPath(directory, fileName))) return channelOfFile(directory, fileName);
  for (const ChannelInfo& standard : kStandardChannels) {
    if (equalsIgnoringCase(channel, standard.name)) return standard;
  }
  return std::nullopt;
}

std::vector<ChannelInfo> listChannels(const std::string& directory) {
  // Keyed by folded name, so a file's entry replaces a standard one with the same name, and the
  // list comes out sorted by folded name.
  std::map<std::string, ChannelInfo> byFoldedName;
  for (const ChannelInfo& standard : kStandardChannels) {
    byFoldedName[foldedCase(standard.name)] = standard;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec), end;
  // A directory error ends the loop, and the channels gathered so far are returned.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string fileName = it->path().filename().string();
    // Only names longer than ".events" that end in it are taken, so a file named just ".events" is
    // skipped.
    if (fileName.size() <= kEventsSuffix.size() ||
        fileName.compare(fileName.size() - kEventsSuffix.size(), kEventsSuffix.size(),
                         kEventsSuffix) != 0) {
      continue;
    }
    ChannelInfo info = channelOfFile(directory, fileName);
    byFoldedName[foldedCase(info.name)] = std::move(info);
  }
  std::vector<ChannelInfo> channels;
  channels.reserve(byFoldedName.size());
  for (auto& [folded, info] : byFoldedName) channels.push_back(std::move(info));
  return channels;
}

}  // namespace pelto::platform::eventstore
