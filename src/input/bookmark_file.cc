/*
 * Writes and reads a channel's bookmark file, a compact JSON object holding the resume bookmark
 * text and a local "YYYY-MM-DD HH:MM" stamp. writeCurBookmark and BookmarkStore::store both build
 * that text with bookmarkFileText and formatBookmarkTime. readCurBookmark decodes it back, and
 * bookmarkIsRecent reads the stamp through parseBookmarkTime to decide whether resuming is still
 * allowed. The two time conversions share one mutex around the C library's localtime and mktime.
 */
#include "input/bookmark_file.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <utility>

#include "common/agent_log.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "input/errors.h"
#include "input/position_files.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace pelto::input {

namespace {

using std::chrono::system_clock;

// The read limit handed to readWholeFile: 1 << 20 bytes, one MiB.
constexpr std::size_t kMaxBookmarkFileBytes = 1 << 20;

// The C library's broken-down local time has one buffer per process on some
// platforms; the bookmark file is written seldom, so one lock is enough.
std::mutex localTimeMutex;

}  // namespace

std::string buildPathBookDir(std::string_view dir, std::string_view channel) {
  // When there is no "/", find gives npos and substr(0, npos) keeps the whole name. So "System"
  // gives "System_offset.pos" and "A/B" gives "A_offset.pos".
  const std::string_view prefix = channel.substr(0, channel.find('/'));
  return platform::joinPath(dir, prefix) + "_offset.pos";
}

std::string plainChannelName(std::string_view channel) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(channel.size());
  for (std::size_t i = 0; i < channel.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(channel[i]);
    // "_" itself is never plain, so every "_" in the result starts an escape and distinct channels
    // stay distinct. A leading "." is escaped, so ".." becomes "_2e." and cannot name a parent
    // directory.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '_';
      // High nibble first, then low: "/" (0x2f) becomes "_2f".
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
  }
  return name;
}

std::string bookmarkFileText(std::string_view xml, std::string_view timeCreated) {
  std::string out = "{\"xml\":";
  // With HTML escaping off, "<", ">" and "&" in the bookmark XML are written literally.
  json::appendString(out, xml, /*escapeHtml=*/false);
  out += ",\"timeCreated\":";
  json::appendString(out, timeCreated, /*escapeHtml=*/false);
  out += "}\n";
  return out;
}

Error writeCurBookmark(const std::string& dir, const std::string& channel, const std::string& xml) {
  return platform::writeFileWithMode(buildPathBookDir(dir, channel),
                                     bookmarkFileText(xml, formatBookmarkTime(system_clock::now())),
                                     kOwnerOnly);
}

Result<StoredBookmark> readCurBookmark(const std::string& dir, const std::string& channel) {
  const std::string path = buildPathBookDir(dir, channel);
  Result<std::string> text = platform::readWholeFile(path, kMaxBookmarkFileBytes);
  // A missing or unreadable file returns the read error as it is, not kDamagedFile.
  if (!text.ok()) return text.error();
  Result<Value> value = json::decodeValue(*text);
  if (!value.ok()) {
    return Error(fmt::format("bookmark file {}: {}", path, value.error().message()),
                 ErrorCode::kDamagedFile);
  }
  const LogObject* object = value->asObject();
  if (object == nullptr) {
    return Error(fmt::format("bookmark file {}: not a JSON object", path), ErrorCode::kDamagedFile);
  }
  StoredBookmark stored;
  // An absent or null member leaves its field empty; any other non-text value fails the whole
  // read.
  const std::pair<const char*, std::string*> members[] = {{"xml", &stored.Xml},
                                                          {"timeCreated", &stored.TimeCreated}};
  for (const auto& [key, target] : members) {
    const Value* member = object->find(key);
    if (member == nullptr || member->isNull()) continue;
    const std::string* text = member->asString();
    if (text == nullptr) {
      return Error(fmt::format("bookmark file {}: \"{}\" is not a text", path, key),
                   ErrorCode::kDamagedFile);
    }
    *target = *text;
  }
  return stored;
}

std::string formatBookmarkTime(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  {
    std::lock_guard lock(localTimeMutex);
    const std::tm* found = std::localtime(&secs);
    // A time that localtime cannot convert yields an empty stamp; parseBookmarkTime reads that as
    // the earliest time, so such a bookmark is never recent.
    if (found == nullptr) return "";
    // The copy is taken under the lock because the returned buffer may be shared and overwritten
    // by the next call.
    local = *found;
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min);
}

system_clock::time_point parseBookmarkTime(std::string_view text) {
  const system_clock::time_point earliest = system_clock::time_point::min();
  // Exactly "YYYY-MM-DD HH:MM", digits where digits belong.
  static constexpr std::string_view kShape = "0000-00-00 00:00";
  if (text.size() != kShape.size()) return earliest;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '0' in kShape demands a digit; every other position must match exactly, so "2x24-..." or a
    // "T" separator is rejected.
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return earliest;
  }
  auto number = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  std::tm local{};
  local.tm_year = number(0, 4) - 1900;
  local.tm_mon = number(5, 2) - 1;
  local.tm_mday = number(8, 2);
  local.tm_hour = number(11, 2);
  local.tm_min = number(14, 2);
  // -1 lets mktime decide whether daylight saving was in effect at that local time.
  local.tm_isdst = -1;
  if (local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > 31 || local.tm_hour > 23 ||
      local.tm_min > 59) {
    return earliest;
  }
  std::time_t secs;
  {
    std::lock_guard lock(localTimeMutex);
    secs = std::mktime(&local);
  }
  if (secs == static_cast<std::time_t>(-1)) return earliest;
  return system_clock::from_time_t(secs);
}

bool bookmarkIsRecent(std::string_view timeCreated, system_clock::time_point now,
                      std::int64_t deltaHours) {
  const system_clock::time_point stored = parseBookmarkTime(timeCreated);
  // An unreadable stamp is never recent. Otherwise, with deltaHours 24, a stamp 23 hours old is
  // recent and one exactly 24 hours old is not, because the comparison is strict.
  if (stored == system_clock::time_point::min()) return false;
  return stored > now - std::chrono::hours(deltaHours);
}

BookmarkStore::BookmarkStore(std::string dir, std::string channel)
    : dir_(std::move(dir)),
      channel_(std::move(channel)),
      file_(buildPathBookDir(dir_, channel_), kOwnerOnly) {}

bool BookmarkStore::store(const RecordPosition& position) {
  Error error =
      file_.rewrite(bookmarkFileText(position.bookmark, formatBookmarkTime(system_clock::now())));
  if (!error) return true;
  // Failures are only logged and reported as false; the error itself goes no further.
  agentlog::debug(fmt::format("writeCurBookmark. BookDir: {} --- Channel: {} --- newBookmark: {}",
                              dir_, channel_, position.bookmark));
  agentlog::warning(error.message());
  return false;
}

}  // namespace pelto::input
