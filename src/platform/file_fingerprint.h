// What tells a followed file apart from one that took its name: its identity
// (an inode or file index, reused once the file is gone) and a hash of its
// first bytes, which a reused identity almost never repeats.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "platform/shared_file.h"

namespace pelto::platform {

// Bytes at the head of a file that its fingerprint covers at most.
inline constexpr std::int64_t kFingerprintBytes = 1024;

// A hash (64-bit FNV-1a) of the first `bytes` bytes of a file. A file shorter
// than 1 KiB is fingerprinted as far as it goes, and again as it grows: the
// length says how many bytes to hash when comparing.
struct Fingerprint {
  std::uint64_t hash = 0;
  std::int64_t bytes = 0;  // 0: nothing hashed, matches any file
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The file a position belongs to.
struct FileSignature {
  FileIdentity identity;
  Fingerprint head;
  friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

// 64-bit FNV-1a of `bytes`: stable across builds and platforms, as what is
// stored on disk must be.
std::uint64_t fnv1a(std::string_view bytes);
// The fingerprint of the bytes `head` covers followed by `more`: a head
// fingerprinted as it is read, without keeping its bytes.
Fingerprint extended(const Fingerprint& head, std::string_view more);

// The fingerprint of `file`'s first min(`upTo`, kFingerprintBytes) bytes, or
// of fewer when the file holds fewer. Fails with the read error.
// REQUIRES: file.isOpen()
Result<Fingerprint> fingerprintOf(const SharedFile& file, std::int64_t upTo);

// Whether `file` (whose state is `state`) is the one `expected` describes:
// the same identity, and its first expected.head.bytes bytes hash the same. A
// file now shorter than the fingerprinted head was cut or replaced: not the
// same. Fails with the read error.
// REQUIRES: file.isOpen()
Result<bool> isSameFile(const SharedFile& file, const FileState& state,
                        const FileSignature& expected);

}  // namespace pelto::platform
