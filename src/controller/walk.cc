#include "controller/walk.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/paths.h"

namespace pelto {

namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text everywhere in the agent.
fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string toUtf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Error accessError(std::string_view operation, const std::string& path, std::error_code code) {
  return Error(std::string(operation) + " " + path + ": " + code.message(), ErrorCode::kOther,
               code.value());
}

struct Listing {
  std::vector<std::string> names;  // in byte order
  Error error;
};

Listing list(const std::string& dir) {
  Listing listing;
  std::error_code code;
  fs::directory_iterator it(fromUtf8(dir), code);
  for (; !code && it != fs::directory_iterator(); it.increment(code)) {
    listing.names.push_back(toUtf8(it->path().filename()));
  }
  if (code) listing.error = accessError("open", dir, code);
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

// Visits the directory at `path`, then what is below it.
void walkBelow(const std::string& path, const WalkEntry& entry, const WalkVisit& visit) {
  // Asked before the listing is read: a directory that is not entered (one
  // only root reads, beside the logs of a non-recursive input) is no fault.
  if (visit(path, entry, Error()) == WalkAction::kSkip) return;
  Listing listing = list(path);
  // A directory that cannot be listed is not entered, whatever the visit
  // answers: the names read before a failure may be any part of it.
  if (listing.error) {
    visit(path, entry, listing.error);
    return;
  }
  for (const std::string& name : listing.names) {
    const std::string child = platform::joinPath(path, name);
    std::error_code code;
    const fs::file_status status = fs::symlink_status(fromUtf8(child), code);
    WalkEntry childEntry{name, !code && fs::is_directory(status)};
    if (code) {
      visit(child, childEntry, accessError("lstat", child, code));
    } else if (childEntry.isDirectory) {
      walkBelow(child, childEntry, visit);
    } else {
      visit(child, childEntry, Error());
    }
  }
}

}  // namespace

void walkDirectory(const std::string& dir, const WalkVisit& visit) {
  WalkEntry entry{platform::baseName(dir), false};
  std::error_code code;
  const fs::file_status status = fs::status(fromUtf8(dir), code);
  if (code) {
    visit(dir, entry, accessError("stat", dir, code));
    return;
  }
  entry.isDirectory = fs::is_directory(status);
  if (!entry.isDirectory) {
    visit(dir, entry, Error());
    return;
  }
  walkBelow(dir, entry, visit);
}

}  // namespace pelto
