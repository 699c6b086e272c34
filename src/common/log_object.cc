#include "common/log_object.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace pelto {

namespace {

// Bytes from `p` as a number whose order is the byte order of the text: the
// first byte most significant.
template <class Word>
inline Word orderedWord(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(Word) == 8) {
      word = __builtin_bswap64(word);
    } else {
      word = __builtin_bswap32(word);
    }
  }
  return word;
}

// Like memcmp's sign, without the call into the C library, which costs more
// than comparing a short key. Words are compared from the front; the last
// word of a text may overlap the one before it, whose bytes are equal by
// then, so no byte outside the texts is read.
inline int compareBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t at = 0;; at += 8) {
      if (at > n - 8) at = n - 8;
      const auto x = orderedWord<std::uint64_t>(a + at), y = orderedWord<std::uint64_t>(b + at);
      if (x != y) return x < y ? -1 : 1;
      if (at == n - 8) return 0;
    }
  }
  if (n >= 4) {
    auto x = orderedWord<std::uint32_t>(a), y = orderedWord<std::uint32_t>(b);
    if (x == y) {
      x = orderedWord<std::uint32_t>(a + n - 4);
      y = orderedWord<std::uint32_t>(b + n - 4);
    }
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
  }
  return 0;
}

// Byte order, as std::string_view compares: the sign of a - b. The keys of
// a record mostly differ in their first byte, which settles most
// comparisons at once.
inline int compareKeys(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  const int order = compareBytes(a.data(), b.data(), std::min(a.size(), b.size()));
  if (order != 0) return order;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

inline bool keyLess(std::string_view a, std::string_view b) { return compareKeys(a, b) < 0; }

inline bool keyEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && compareBytes(a.data(), b.data(), a.size()) == 0));
}

using Iterator = std::vector<Field>::iterator;

// Where `key` is or would go in [first, last): the first field whose key is
// not less than it, and whether that field's key is `key`. Most records
// have a handful of fields: a straight walk over those makes no jumps that
// the processor must guess, a binary search would; and the walk compares
// each key once, telling "less", "equal" and "greater" apart.
struct Place {
  Iterator it;
  bool found;
};

[[gnu::always_inline]] inline Place locateIn(Iterator first, Iterator last, std::string_view key) {
  auto count = last - first;
  while (count > 8) {
    const auto half = count / 2;
    const Iterator middle = first + half;
    if (keyLess(middle->key, key)) {
      first = middle + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  // The place is in [first, first + count], the last of which, if it is a
  // field, is not less than `key` and may be `key` itself.
  if (count < last - first) last = first + count + 1;
  for (; first != last; ++first) {
    const int order = compareKeys(first->key, key);
    if (order >= 0) return {first, order == 0};
  }
  return {first, false};
}

// Filters add a few fields to records that arrive with a field array of
// exactly their size: the first growth makes room for all of them at once.
constexpr std::size_t kMinGrowth = 8;

std::size_t grownCapacity(std::size_t size, std::size_t needed) {
  return std::max({needed, 2 * size, kMinGrowth});
}

// Builds a key inside the field that is being constructed: Field is an
// aggregate, and a key given as a std::string would be built apart and then
// moved in, copying short keys twice.
struct KeyText {
  std::string_view text;
  operator std::string() const { return std::string(text); }
};

}  // namespace

LogObject::LogObject(std::initializer_list<Field> fields)
    : LogObject(fromUnordered(std::vector<Field>(fields))) {}

const Value* LogObject::find(std::string_view key) const {
  return const_cast<LogObject*>(this)->find(key);
}

Value* LogObject::find(std::string_view key) {
  const Place place = locateIn(begin(), end(), key);
  return place.found ? &place.it->value : nullptr;
}

void LogObject::regrow(std::size_t capacity) {
  std::vector<Field> grown;
  grown.reserve(capacity);
  std::move(begin(), end(), std::back_inserter(grown));
  fields_.swap(grown);
  head_ = 0;
}

void LogObject::reserve(std::size_t n) {
  if (n > fields_.capacity() - head_) regrow(std::max(n, size()));
}

void LogObject::reserveMore(std::size_t n) {
  if (fields_.size() + n > fields_.capacity()) regrow(grownCapacity(size(), size() + n));
}

Value& LogObject::set(std::string_view key, Value value) {
  // Decoders and builders mostly add keys in order: append without a search.
  if (empty() || keyLess(fields_.back().key, key)) return append(key, std::move(value));
  const Place place = locateIn(begin(), end(), key);
  if (place.found) {
    place.it->value = std::move(value);
    return place.it->value;
  }
  return insert(place.it, key, std::move(value));
}

Value& LogObject::findOrAdd(std::string_view key) {
  if (empty() || keyLess(fields_.back().key, key)) return append(key, Value());
  const Place place = locateIn(begin(), end(), key);
  if (place.found) return place.it->value;
  return insert(place.it, key, Value());
}

Value& LogObject::append(std::string_view key, Value value) {
  if (fields_.size() < fields_.capacity()) {
    return fields_.emplace_back(KeyText{key}, std::move(value)).value;
  }
  std::string ownKey(key);  // `key` may point into a field that growing moves
  reserveMore(1);
  return fields_.emplace_back(std::move(ownKey), std::move(value)).value;
}

Value& LogObject::insert(Iterator it, std::string_view key, Value value) {
  // The key is copied first: it may point into a field about to move.
  std::string ownKey(key);
  const auto before = static_cast<std::size_t>(it - begin());
  if (head_ > 0 && before <= size() / 2) {
    // The fields before the new one move one place towards the front.
    const Iterator first = begin();
    std::move(first, it, first - 1);
    --head_;
    Field& field = *(it - 1);
    field.key = std::move(ownKey);
    field.value = std::move(value);
    return field.value;
  }
  if (fields_.size() == fields_.capacity()) {
    // One pass into the new array, the new field constructed in its place.
    std::vector<Field> grown;
    grown.reserve(grownCapacity(size(), size() + 1));
    std::move(begin(), it, std::back_inserter(grown));
    grown.emplace_back(std::move(ownKey), std::move(value));
    std::move(it, end(), std::back_inserter(grown));
    fields_.swap(grown);
    head_ = 0;
    return fields_[before].value;
  }
  // The fields after the new one move one place towards the back; there is
  // room, so `it` stays valid.
  fields_.emplace_back(std::move(fields_.back()));
  std::move_backward(it, fields_.end() - 2, fields_.end() - 1);
  it->key = std::move(ownKey);
  it->value = std::move(value);
  return it->value;
}

void LogObject::setTexts(std::span<const std::string_view> keys,
                         std::span<const std::string_view> texts) {
  if (fields_.size() + keys.size() > fields_.capacity()) {
    // Merged into a new array (room for every key, as if none were there
    // yet): each field moves once, as growing would move it anyway.
    std::vector<Field> merged;
    merged.reserve(grownCapacity(size(), size() + keys.size()));
    Iterator old = begin();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      while (old != end() && keyLess(old->key, keys[i])) merged.push_back(std::move(*old++));
      if (old != end() && keyEqual(old->key, keys[i])) {
        merged.push_back(std::move(*old++));
        merged.back().value.data.emplace<std::string>(texts[i]);
      } else {
        merged.emplace_back(std::in_place, keys[i], texts[i]);
      }
    }
    std::move(old, end(), std::back_inserter(merged));
    fields_.swap(merged);
    head_ = 0;
    return;
  }

  // Keys already present take their new texts where they are; the others
  // are counted.
  std::size_t fresh = 0;
  Iterator from = begin();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Place place = locateIn(from, end(), keys[i]);
    if (place.found) {
      place.it->value.data.emplace<std::string>(texts[i]);
    } else {
      ++fresh;
    }
    from = place.it;
  }
  if (fresh == 0) return;

  // Merged into the array grown in place: every field that moves, moves
  // once, straight to where it ends up. The `fresh` greatest fields of the
  // result take the places past the end and are built there in order (moved
  // or constructed, rather than assigned over fields built for nothing);
  // the others are then merged from the back into the places before.
  const std::size_t oldEnd = fields_.size();
  // Those greatest fields are keys[tailKey, end) not present yet and
  // fields_[tailOld, oldEnd); a present key and its field go together.
  std::size_t tailKey = keys.size(), tailOld = oldEnd;
  for (std::size_t taken = 0; taken < fresh; ++taken) {
    const int order = tailKey == 0       ? -1
                      : tailOld == head_ ? 1
                                         : compareKeys(keys[tailKey - 1], fields_[tailOld - 1].key);
    if (order <= 0) --tailOld;
    if (order >= 0) --tailKey;
  }
  for (std::size_t k = tailKey, o = tailOld; k < keys.size() || o < oldEnd;) {
    const int order = o == oldEnd        ? -1
                      : k == keys.size() ? 1
                                         : compareKeys(keys[k], fields_[o].key);
    if (order < 0) {
      fields_.emplace_back(std::in_place, keys[k], texts[k]);
    } else {
      fields_.emplace_back(std::move(fields_[o++]));  // its new text is set above
    }
    if (order <= 0) ++k;
  }
  std::size_t write = oldEnd;  // fields_[write, end) are final
  std::size_t old = tailOld;   // fields_[head_, old) are still to place
  // write - old is the number of new fields still to place: once none is
  // left, the fields before them are where they belong.
  for (std::size_t i = tailKey; write > old && i-- > 0;) {
    int order = -1;  // keys[i] against the last field still to place
    while (old > head_ && (order = compareKeys(keys[i], fields_[old - 1].key)) < 0) {
      fields_[--write] = std::move(fields_[--old]);
    }
    if (old > head_ && order == 0) continue;  // set above
    Field& field = fields_[--write];
    field.key.assign(keys[i]);
    field.value.data.emplace<std::string>(texts[i]);
  }
}

bool LogObject::erase(std::string_view key) {
  const Place place = locateIn(begin(), end(), key);
  if (!place.found) return false;
  const Iterator it = place.it;
  if (static_cast<std::size_t>(it - begin()) < size() / 2) {
    // The fields before it move one place towards the back; the first place
    // is spent (it may keep the removed field's memory until it is reused or
    // the object goes).
    std::move_backward(begin(), it, it + 1);
    ++head_;
  } else {
    fields_.erase(it);
  }
  return true;
}

LogObject LogObject::fromUnordered(std::vector<Field> fields) {
  LogObject obj;
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return keyLess(a.key, b.key); });
  // Keep the last of each run of equal keys.
  auto out = fields.begin();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    auto next = it + 1;
    if (next != fields.end() && keyEqual(next->key, it->key)) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  fields.erase(out, fields.end());
  obj.fields_ = std::move(fields);
  return obj;
}

bool operator==(const LogObject& a, const LogObject& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace pelto
