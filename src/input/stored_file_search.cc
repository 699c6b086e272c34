/*
 * Finds the file a stored reading position belongs to after it has left its path, and the files a
 * rotation put beside the path after it. findStoredFile lists the directory once. A file with the
 * stored identity is accepted at once if its head still matches. Other files long enough for the
 * offset, when the stored head has bytes, are gathered as possible copies and read newest first.
 * findLaterFiles takes the found file and collects files named with the path's base name as prefix
 * and written strictly after it, oldest first, leaving out the found file and the current file by
 * identity. Results are returned open.
 */
#include "input/stored_file_search.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utf8_path.h"
#include "platform/paths.h"

namespace pelto::input {

namespace {

// Heads read in a search for a copy: the newest candidates long enough. A
// directory of old copies and unrelated files must not cost a read of each.
constexpr std::size_t kCopyCandidates = 32;

}  // namespace

std::optional<StoredFileFound> findStoredFile(const std::string& path, const PosFile& stored,
                                              const FileNameSkip& skip) {
  // Without a stored signature there is neither an identity nor a head to compare, so nothing can
  // be found.
  if (!stored.File) return std::nullopt;
  const platform::FileSignature& wanted = *stored.File;
  namespace fs = std::filesystem;
  struct Candidate {
    std::string path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> copies;
  const std::string dir = platform::parentDirectory(path);
  const std::string ours = platform::baseName(path);
  std::error_code ec;
  // A directory that cannot be listed, or an error partway through, ends the scan; the copies
  // gathered so far are still tried below.
  for (fs::directory_iterator it(toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    const std::string name = fromPath(it->path().filename());
    // An entry whose type cannot be read counts as not regular and is passed over.
    if (name == ours || !it->is_regular_file(entryEc) || (skip && skip(name))) continue;
    const std::string candidate = platform::joinPath(dir, name);
    Result<platform::PathState> state = platform::stateOf(candidate);
    if (!state.ok()) continue;
    // An identity match is settled here and returns at once, so it wins over any copy whatever the
    // listing order.
    if (state->identity == wanted.identity) {
      Result<platform::SharedFile> opened = platform::SharedFile::open(candidate);
      if (!opened.ok()) continue;
      Result<platform::FileState> openState = opened->state();
      if (!openState.ok()) continue;
      // A reused identity: another file, whose head tells it apart.
      Result<bool> same = platform::isSameFile(*opened, *openState, wanted);
      if (same.ok() && *same) return StoredFileFound{candidate, std::move(*opened), false};
      continue;
    }
    // A head of no bytes matches every file: no copy can be told by it.
    if (wanted.head.bytes <= 0 || state->size < stored.Offset) continue;
    // A file shorter than the stored offset cannot hold the position (offset 500, size 400 is
    // skipped); an entry whose write time cannot be read is dropped, as that time orders the
    // copies.
    const fs::file_time_type modified = it->last_write_time(entryEc);
    if (entryEc) continue;
    copies.push_back({candidate, modified});
  }
  // The newest first: with several copies of the same head (a header line
  // that every file starts with), the one made last is the latest state.
  std::sort(copies.begin(), copies.end(),
            [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  // With 50 candidates only the 32 newest are opened; the 18 oldest are never read.
  if (copies.size() > kCopyCandidates) copies.resize(kCopyCandidates);
  for (const Candidate& candidate : copies) {
    Result<platform::SharedFile> opened = platform::SharedFile::open(candidate.path);
    if (!opened.ok()) continue;
    Result<platform::FileState> state = opened->state();
    // Size is checked again on the open file, as it may have changed since the listing.
    if (!state.ok() || state->size < stored.Offset) continue;
    // The fingerprint is taken over as many bytes as the stored head, so the two compare like for
    // like.
    Result<platform::Fingerprint> head = platform::fingerprintOf(*opened, wanted.head.bytes);
    if (head.ok() && *head == wanted.head) {
      return StoredFileFound{candidate.path, std::move(*opened), true};
    }
  }
  return std::nullopt;
}

std::vector<StoredFileFound> findLaterFiles(const std::string& path, const StoredFileFound& found,
                                            const FileNameSkip& skip) {
  namespace fs = std::filesystem;
  std::vector<StoredFileFound> later;
  std::error_code ec;
  // The found file's write time, read through its path, is the lower bound for later files.
  const fs::file_time_type after = fs::last_write_time(toPath(found.path), ec);
  // Any failure here gives an empty list rather than an error.
  if (ec) return later;
  Result<platform::FileState> foundState = found.file.state();
  if (!foundState.ok()) return later;
  struct Candidate {
    std::string path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  const std::string dir = platform::parentDirectory(path);
  const std::string ours = platform::baseName(path);
  for (fs::directory_iterator it(toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    const std::string name = fromPath(it->path().filename());
    // With path app.log, a name such as app.log.1 passes the prefix test, while old.app.log does
    // not.
    if (name == ours || !name.starts_with(ours) || !it->is_regular_file(entryEc) ||
        (skip && skip(name))) {
      continue;
    }
    const fs::file_time_type modified = it->last_write_time(entryEc);
    // A time equal to the found file's is left out along with older ones.
    if (entryEc || modified <= after) continue;
    candidates.push_back({platform::joinPath(dir, name), modified});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
  // Read once. If it fails, only the found file's identity excludes candidates.
  Result<platform::FileIdentity> atPath = platform::identityOf(path);
  for (Candidate& candidate : candidates) {
    Result<platform::SharedFile> opened = platform::SharedFile::open(candidate.path);
    if (!opened.ok()) continue;
    Result<platform::FileState> state = opened->state();
    // Excluding by identity rather than by name also catches the found file or the current file
    // when it appears beside the path under another name.
    if (!state.ok() || state->identity == foundState->identity ||
        (atPath.ok() && state->identity == *atPath)) {
      continue;
    }
    later.push_back(StoredFileFound{std::move(candidate.path), std::move(*opened), false});
  }
  return later;
}

}  // namespace pelto::input
