// FollowedFiles: which files the agent's followers hold or have read, by
// identity, whatever their names now. A rotation renames the file a
// follower holds; when the new name is followed too (a pattern that also
// selects rotated names), its follower must neither read that file from the
// head nor read it beside the holder, but take it over where the holder let
// go. One table per agent, shared by every follower; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/file_fingerprint.h"
#include "platform/shared_file.h"

namespace pelto {

class FollowedFiles {
 public:
  // What claim() found.
  struct Claim {
    enum class Kind {
      kNew,       // not known: the claimer holds it now, and chooses where to start
      kHeld,      // another follower holds it: nothing is read until it lets go
      kReleased,  // read before up to `offset`: the claimer holds it now, from there
    };
    Kind kind = Kind::kNew;
    std::int64_t offset = 0;
  };

  // Takes the file `file` (whose state is `state`) for `owner`. A released
  // entry counts only while the file's head still matches what was read: an
  // identity reused by a new file is kNew. A claim by the holder is kNew.
  Claim claim(const platform::SharedFile& file, const platform::FileState& state,
              const void* owner);
  // `owner` read the file to `offset` and lets it go (it left the path):
  // the next claim takes it over from there. `signature` is the file as read.
  void release(const platform::FileSignature& signature, std::int64_t offset, const void* owner);
  // `owner` lets go of the file without a place to hand over (stopped, or
  // the file was deleted): a later claim finds it new.
  void forget(const platform::FileIdentity& identity, const void* owner);

  std::size_t size() const;

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // volume, index
  struct Entry {
    const void* holder = nullptr;  // null once released
    platform::Fingerprint head;    // of a released file, as read
    std::int64_t offset = 0;       // of a released file
    std::uint64_t releasedAs = 0;  // order of release, to drop the oldest
  };
  static Key keyOf(const platform::FileIdentity& identity) {
    return {identity.volume, identity.index};
  }

  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;  // guarded by mu_
  std::uint64_t releases_ = 0;    // guarded by mu_
  std::size_t released_ = 0;      // entries without a holder; guarded by mu_
};

}  // namespace pelto
