// Finding again the file a stored position belongs to once it has left its
// path while no routine read it: renamed by a rotation (same identity under
// another name) or copied and cut (a copy that starts with the same bytes).
// Only the regular files directly beside the path are looked at.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/position_files.h"
#include "platform/file_fingerprint.h"
#include "platform/shared_file.h"

namespace pelto::input {

// The file found, open, so that a rename after the search does not lose it.
struct StoredFileFound {
  std::string path;  // where it was found
  platform::SharedFile file;
  bool copy = false;  // a copy of the stored file rather than the file itself
};

// Names of the directory's files to leave out (an input's "exclude").
using FileNameSkip = std::function<bool(std::string_view name)>;

// Looks beside `path` for the file of `stored` (which must name a file):
// first the same identity with the same first bytes, then a copy of it (same
// first bytes, at least stored.Offset long) whose fingerprint covers some
// bytes. The file at `path` itself, and names `skip` selects, are never
// chosen. Nullopt when neither is there.
std::optional<StoredFileFound> findStoredFile(const std::string& path, const PosFile& stored,
                                              const FileNameSkip& skip = {});

// The files that came after `found` at `path` while no routine read it (a
// second rotation while the agent was down): the regular files beside the
// path whose names begin with its name, as a rotation names them
// ("app.log.1", "app.log-20240101"), that `skip` leaves and that were last
// written after `found` was; oldest first. Neither the file at `path` nor
// `found` is among them.
std::vector<StoredFileFound> findLaterFiles(const std::string& path, const StoredFileFound& found,
                                            const FileNameSkip& skip = {});

}  // namespace pelto::input
