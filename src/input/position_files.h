// The files the file inputs keep for themselves: position files (where a
// routine resumes) and the CSV header files (the column names learnt from a
// file's header line).
//
// Both are small JSON texts indented by four blanks without a final line
// feed, opened read-write, created with permission bits 0700 and truncated
// and overwritten in place. A file that is empty, damaged or not JSON reads
// as a failure with a message naming the file and the fault, never as data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_fingerprint.h"

namespace pelto::input {

// What a position file holds.
struct PosFile {
  std::string Input;        // "input": the file the offset belongs to
  std::int64_t Offset = 0;  // "offset": where reading resumes, in bytes
  // "volume", "index" (hexadecimal texts), "fingerprint" (hexadecimal text)
  // and "fingerprint_bytes": which file at that path the offset belongs to.
  // Position files written before files had identities lack them: nullopt,
  // and the offset is trusted as it is.
  std::optional<platform::FileSignature> File;
};

// <dir>/<name>_offset.pos, joined and cleaned. The text input names it after
// the file's base name, the CSV input after its tag.
std::string buildPathPosDir(std::string_view dir, std::string_view name);

// Reads the position file of `name`. Fails with kNoPositionFile when there
// is none, with the open or read error, or with a kDamagedFile error when the
// text is not a JSON object, "input" is not text, "offset" not a whole
// number from 0 up, or the file identity members are not all there and
// well formed. Missing "input" and "offset" stay empty or 0.
Result<PosFile> readPosTail(const std::string& dir, const std::string& name);

// readPosTail, refusing a position stored for another file than `path`
// (kForeignPosition): files that share a base name, and all CSV files of
// one entry, share a position file, and another file's offset would resume
// mid-line or past this file's data. A stored input that differs from
// `path` only because the writer replaced bytes that are not UTF-8 still
// counts as `path`.
Result<PosFile> readOwnPos(const std::string& dir, const std::string& name,
                           const std::string& path);

// Refuses (kOtherFile) a stored position whose file identity does not match
// the file now at `path` (see platform::isSameFile): the file at the path is
// a new one, which holds nothing read yet. A position without identity, or
// no file at `path`, passes; so does a file that cannot be looked at, which
// the reading proper reports.
Error checkStoredFile(const PosFile& stored, const std::string& path);

// Permission bits of position, header and bookmark files: they hold paths,
// readable by the agent's user alone.
inline constexpr int kOwnerOnly = 0700;

// The exact text of a position file; the identity members follow "offset"
// when `file` is given.
std::string positionText(std::string_view input, std::int64_t offset,
                         const std::optional<platform::FileSignature>& file = std::nullopt);

// Writes the position file of `name`. Returns the open or write error.
Error writeCurPos(const std::string& dir, const std::string& input, std::int64_t offset,
                  const std::string& name,
                  const std::optional<platform::FileSignature>& file = std::nullopt);

// Deletes the position file of `name` and logs "Removed pos of file: <path>";
// a failure (a missing file included) is returned, not logged.
Error RemovePosFile(const std::string& dir, const std::string& name);

// The name of the position file of the CSV file `path` read by the entry
// `tag`: "<tag>_<base name>_<hash of path>", a plain file name (the base name
// shortened when long), unique per path.
std::string csvPosName(std::string_view tag, std::string_view path);

// The CSV input's start position: (path, 0) when `fromHead`; otherwise the
// stored position of `path` (csvPosName; while it has none, the one all
// files of `tag` shared before, named `tag`) when the column names are
// known. Any other case gives (path, 0) with the reason, after which the
// routine reads from the head: the position file's read error, a position of
// another file (kForeignPosition) or of a file since replaced (kOtherFile),
// or "pos found, but headers not found" (kHeadersNotFound).
struct CsvStart {
  PosFile position;
  Error error;
  // With kOtherFile: the stored position, of the file that left the path.
  std::optional<PosFile> left;
};
CsvStart readPosCsv(const std::string& posDir, const std::string& path, bool fromHead,
                    bool keysKnown, const std::string& tag);

// <dir>/<Base64 of filePath without "=">_headers.txt, joined and cleaned.
// Base64 names of paths outside ASCII may hold "/", which makes the name
// point into a subdirectory; saveHeaders creates it.
std::string buildPathCsvDir(std::string_view dir, std::string_view filePath);

// The exact text of a header file.
std::string headersText(const std::vector<std::string>& keys);

// Writes the header file of `filePath`, creating the subdirectory its name
// may point into. Returns the directory, open or write error.
Error saveHeaders(const std::string& dir, const std::string& filePath,
                  const std::vector<std::string>& keys);

// The column names saved for `filePath`; nullopt when there is no header
// file or it cannot be used. A file that exists but is damaged, or holds no
// names, is also logged as a warning.
std::optional<std::vector<std::string>> retrieveHeaders(const std::string& dir,
                                                        const std::string& filePath);

}  // namespace pelto::input
