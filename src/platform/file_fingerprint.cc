/*
 * Hashes a file's first bytes with 64-bit FNV-1a and pairs that hash with the file's identity to
 * tell whether an open file is still the one a saved signature describes. fingerprintOf reads the
 * head from offset 0, and isSameFile checks identity, then size, and reads only when a nonempty
 * head must match.
 */
#include "platform/file_fingerprint.h"

#include <algorithm>

namespace pelto::platform {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;

std::uint64_t fnv1aFrom(std::uint64_t hash, std::string_view bytes) {
  constexpr std::uint64_t kPrime = 1099511628211ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kPrime;
  }
  return hash;
}

}  // namespace

std::uint64_t fnv1a(std::string_view bytes) { return fnv1aFrom(kFnvOffsetBasis, bytes); }

Fingerprint extended(const Fingerprint& head, std::string_view more) {
  // A head with no bytes starts from the offset basis whatever its hash field holds, so extending
  // an empty fingerprint by "ab" equals fnv1a("ab").
  const std::uint64_t from = head.bytes > 0 ? head.hash : kFnvOffsetBasis;
  return Fingerprint{fnv1aFrom(from, more), head.bytes + static_cast<std::int64_t>(more.size())};
}

Result<Fingerprint> fingerprintOf(const SharedFile& file, std::int64_t upTo) {
  char head[kFingerprintBytes];
  const auto wanted =
      static_cast<std::size_t>(std::clamp<std::int64_t>(upTo, 0, kFingerprintBytes));
  std::size_t got = 0;
  while (got < wanted) {
    Result<std::size_t> n = file.readAt(static_cast<std::int64_t>(got), head + got, wanted - got);
    if (!n.ok()) return n.error();
    // A zero-byte read means end of file, so a short file yields a fingerprint covering fewer
    // bytes.
    if (*n == 0) break;
    got += *n;
  }
  return Fingerprint{fnv1a(std::string_view(head, got)), static_cast<std::int64_t>(got)};
}

Result<bool> isSameFile(const SharedFile& file, const FileState& state,
                        const FileSignature& expected) {
  if (state.identity != expected.identity) return false;
  if (expected.head.bytes <= 0) return true;
  if (state.size < expected.head.bytes) return false;
  Result<Fingerprint> head = fingerprintOf(file, expected.head.bytes);
  if (!head.ok()) return head.error();
  return *head == expected.head;
}

}  // namespace pelto::platform
