#include "filter/field_operations.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "filter/key_path.h"

namespace pelto::filter {

namespace {

// target = value. Configured values are mostly texts, and those take a
// shorter way: assigning a variant that holds another kind copies the value
// into a temporary variant first. The copy is made before `target` is
// touched, so a failed copy leaves it as it was.
void copyInto(Value& target, const Value& value) {
  if (const std::string* text = value.asString()) {
    std::string copy = *text;
    target.data.emplace<std::string>(std::move(copy));
  } else {
    target = value;
  }
}

void setAt(LogObject& record, std::string_view keyPath, const Value& value, std::string_view mode,
           bool override) {
  std::optional<FieldSlot> slot = getObjByPath(record, keyPath, mode, override);
  if (!slot) {
    slot = createObjPath(record, keyPath);
    if (slot) slot->parent->set(slot->name, value);
    return;
  }
  // One lookup for the usual case, a name that is free.
  Value& target = slot->parent->findOrAdd(slot->name);
  if (override || target.isNull()) {
    copyInto(target, value);
  } else {
    slot->parent->set(duplicateField(slot->name, *slot->parent), value);
  }
}

// Appends the text a value puts in place of a "{}". A value without a JSON
// text (a non-finite number, which only event-log fields can carry) gives
// false and is then treated like an absent one.
bool appendInsertText(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      out += *value.asString();
      return true;
    case Value::Kind::kInt: {
      char digits[24];
      out.append(
          digits,
          std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(value.data)).ptr);
      return true;
    }
    case Value::Kind::kObject:
      if (value.asObject()->empty()) return true;
      break;
    default:
      break;
  }
  return json::appendValue(out, value).ok();
}

void deleteAt(LogObject& record, std::string_view keyPath, std::string_view mode, bool override) {
  std::optional<FieldSlot> slot = getObjByPath(record, keyPath, mode, override);
  if (!slot) return;
  slot->parent->erase(slot->name);
  if (!slot->parent->empty()) return;
  std::optional<std::string_view> fatherPath = getFatherPath(keyPath, mode);
  if (!fatherPath) return;
  // The father path walks the same segments, so it ends at the emptied object.
  std::optional<FieldSlot> holder = getObjByPath(record, *fatherPath, mode, override);
  if (holder) holder->parent->erase(holder->name);
}

}  // namespace

void addField(LogObject& record, const Filter& filter, std::string_view parsingMode,
              bool override) {
  setAt(record, filter.Key, filter.Value, parsingMode, override);
}

void addFields(LogObject& record, const Filter& filter, std::string_view parsingMode,
               bool override) {
  for (const FieldConf& field : filter.Values) {
    setAt(record, field.Key, field.Value, parsingMode, override);
  }
}

void addFieldByLog(LogObject& record, const Filter& filter, std::string_view parsingMode,
                   bool override) {
  std::optional<FieldSlot> slot = getObjByPath(record, filter.Key, parsingMode, override);
  if (!slot) slot = createObjPath(record, filter.Key);
  if (!slot) return;
  // Resolving the keys below never adds or removes a key, so `parent` stays
  // valid; with override it may replace a value on the way by an object.
  LogObject* parent = slot->parent;
  std::string freeName;
  std::string_view name = slot->name;
  if (!override && holdsValue(*parent, name)) {
    freeName = duplicateField(name, *parent);
    name = freeName;
  }
  parent->set(name, filter.Value);

  std::string insert;
  for (const std::string& key : filter.Keys) {
    std::optional<FieldSlot> source = getObjByPath(record, key, parsingMode, override);
    if (!source) continue;
    const Value* value = source->parent->find(source->name);
    if (value == nullptr || value->isNull()) continue;
    // Built apart from the field: the key may name the new field itself.
    insert.clear();
    if (!appendInsertText(insert, *value)) continue;

    Value* field = parent->find(name);
    if (field == nullptr) return;
    std::string* text = field->asString();
    if (text == nullptr) {
      // A template that is not text prints the way inserted values do.
      std::string printed;
      appendInsertText(printed, *field);
      field->data = std::move(printed);
      text = field->asString();
    }
    std::size_t at = text->find("{}");
    if (at != std::string::npos) text->replace(at, 2, insert);
  }
}

void deleteField(LogObject& record, const Filter& filter, std::string_view parsingMode,
                 bool override) {
  deleteAt(record, filter.Key, parsingMode, override);
}

void deleteFields(LogObject& record, const Filter& filter, std::string_view parsingMode,
                  bool override) {
  for (const std::string& key : filter.Keys) deleteAt(record, key, parsingMode, override);
}

void keepFields(LogObject& record, const Filter& filter, std::string_view parsingMode,
                bool override) {
  if (filter.Keys.empty()) return;
  LogObject kept;
  for (const std::string& key : filter.Keys) {
    std::optional<FieldSlot> source = getObjByPath(record, key, parsingMode, override);
    if (!source) continue;
    std::optional<FieldSlot> target = createObjPath(kept, key);
    if (!target) continue;
    // Copied, not moved: a later key may name this value or one inside it.
    const Value* value = source->parent->find(source->name);
    target->parent->set(target->name, value != nullptr ? *value : Value());
  }
  record = std::move(kept);
}

void unpackField(LogObject& record, const Filter& filter, std::string_view parsingMode,
                 bool override) {
  if (parsingMode == kNestedMode) {
    std::optional<FieldSlot> slot = getObjByPath(record, filter.Key, parsingMode, override);
    if (!slot) return;
    Value* value = slot->parent->find(slot->name);
    // Only an object can be unpacked; anything else leaves the record as it
    // was rather than dropping the user's value.
    if (value == nullptr || value->asObject() == nullptr) return;
    LogObject members = std::move(*value->asObject());
    slot->parent->erase(slot->name);
    for (Field& member : members) record.set(member.key, std::move(member.value));
    return;
  }
  if (parsingMode != kDottedFlatMode) return;

  const std::string prefix = filter.Key + ".";
  bool found = false;
  for (const Field& field : record) {
    if (field.key.find(prefix) != std::string::npos) {
      found = true;
      break;
    }
  }
  if (!found) return;
  // Every key is renamed once, from the record as it was: a new name that
  // still holds the prefix is not cut again. Renamed fields replace fields
  // already under their new names; where two renamed keys meet, the later
  // one in byte order wins.
  std::vector<Field> fields;
  std::vector<Field> renamed;
  fields.reserve(record.size());
  for (Field& field : record) {
    std::size_t at = field.key.find(prefix);
    if (at == std::string::npos) {
      fields.push_back(std::move(field));
    } else {
      field.key.erase(at, prefix.size());
      renamed.push_back(std::move(field));
    }
  }
  fields.insert(fields.end(), std::make_move_iterator(renamed.begin()),
                std::make_move_iterator(renamed.end()));
  record = LogObject::fromUnordered(std::move(fields));
}

}  // namespace pelto::filter
