#include "common/followed_files.h"

#include <algorithm>

namespace pelto {

namespace {

// Released files remembered at most: rotated files are renamed again a few
// times and then deleted; one that no follower claimed after this many
// later releases is dropped, and is new to a later claim.
constexpr std::size_t kReleasedKept = 4096;

}  // namespace

FollowedFiles::Claim FollowedFiles::claim(const platform::SharedFile& file,
                                          const platform::FileState& state, const void* owner) {
  std::lock_guard lock(mu_);
  auto [at, inserted] = entries_.try_emplace(keyOf(state.identity));
  Entry& entry = at->second;
  if (inserted || entry.holder == owner) {
    entry = Entry{owner, {}, 0, 0};
    return {};
  }
  if (entry.holder != nullptr) return {Claim::Kind::kHeld, 0};
  --released_;
  // A held file cannot lose its identity; a released one can, to a new file.
  Result<bool> same =
      platform::isSameFile(file, state, platform::FileSignature{state.identity, entry.head});
  const bool taken = same.ok() && *same && state.size >= entry.offset;
  const std::int64_t offset = entry.offset;
  entry = Entry{owner, {}, 0, 0};
  if (!taken) return {};
  return {Claim::Kind::kReleased, offset};
}

void FollowedFiles::release(const platform::FileSignature& signature, std::int64_t offset,
                            const void* owner) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(keyOf(signature.identity));
  if (found == entries_.end() || found->second.holder != owner) return;
  found->second = Entry{nullptr, signature.head, offset, ++releases_};
  if (++released_ <= kReleasedKept) return;
  // Past the bound: the oldest released entry goes.
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.holder != nullptr) continue;
    if (oldest == entries_.end() || it->second.releasedAs < oldest->second.releasedAs) oldest = it;
  }
  if (oldest != entries_.end()) {
    entries_.erase(oldest);
    --released_;
  }
}

void FollowedFiles::forget(const platform::FileIdentity& identity, const void* owner) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(keyOf(identity));
  if (found != entries_.end() && found->second.holder == owner) entries_.erase(found);
}

std::size_t FollowedFiles::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace pelto
