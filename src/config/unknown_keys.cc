/*
 * Walks a configuration alongside the embedded schema and collects one warning text for each key
 * that the schema does not declare at that place, or declares only for other entry types.
 * KeyCheck::object descends through objects and arrays in step with the schema and skips objects
 * the schema closes. An undeclared key goes to unknown, which points either to another definition
 * holding the key or to the closest declared key. readByThisType handles keys that "oneOf"
 * branches tie to particular types. All warnings are appended to one caller-owned vector, in the
 * order the objects iterate their keys.
 */
#include "config/unknown_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/quote.h"
#include "config/schema_document.h"

namespace pelto {

namespace {

using Json = nlohmann::json;

bool listed(const Json& list, std::string_view word) {
  // A missing "required" reaches here as null, so it lists nothing.
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Json& item) {
    return item.is_string() && item.get_ref<const std::string&>() == word;
  });
}

// "Input entry" reads "input entries"; "Filter", "filters".
std::string plural(std::string title) {
  for (char& c : title) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!title.empty() && title.back() == 'y') return title.substr(0, title.size() - 1) + "ies";
  return title + "s";
}

// Where else the schema knows `key`, when `here` is an entry: a key put on
// the wrong kind of entry ("filters" on an output).
std::string definitionHolding(std::string_view key, const Json& here) {
  // `here` counts as an entry only if it is the very object stored under "definitions`, compared
  // by address, so an equal copy never matches.
  const Json& definitions = schemaDocument().at("definitions");
  const bool entry = std::any_of(definitions.begin(), definitions.end(),
                                 [&](const Json& definition) { return &definition == &here; });
  if (!entry) return "";
  // nlohmann objects iterate in key order, so when several definitions declare the key, the first
  // by name wins; the "title" is preferred to that name.
  for (const auto& [name, definition] : definitions.items()) {
    if (&definition == &here) continue;
    auto properties = definition.find("properties");
    if (properties == definition.end() || !properties->contains(key)) continue;
    return plural(definition.value("title", name));
  }
  return "";
}

// The "type" values a "oneOf" branch stands for.
std::vector<std::string> branchTypes(const Json& branch) {
  std::vector<std::string> types;
  const Json* type = nullptr;
  // A branch whose "type" property has neither "const" nor "enum" yields no types and can never
  // count as a reader.
  if (auto properties = branch.find("properties"); properties != branch.end()) {
    if (auto found = properties->find("type"); found != properties->end()) type = &*found;
  }
  if (type == nullptr) return types;
  if (auto constant = type->find("const"); constant != type->end() && constant->is_string()) {
    types.push_back(constant->get<std::string>());
  }
  if (auto values = type->find("enum"); values != type->end() && values->is_array()) {
    for (const Json& value : *values) {
      if (value.is_string()) types.push_back(value.get<std::string>());
    }
  }
  return types;
}

std::string joinQuoted(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Example: {a, b, c} gives quoted a, quoted b " and " quoted c; two words get only " and ";
    // one word gets no separator.
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += quote(words[i]);
  }
  return text;
}

// Keys the loader reads that the schema does not declare, each with a key
// the schema declares beside it: where that one is declared, so is this.
// A configuration carrying them is not warned about a key it uses.
constexpr std::pair<std::string_view, std::string_view> kUndeclaredKeys[] = {
    {"reserve_data", "mantain_key_field"},  // the parsers' filters
};

bool readUndeclared(const std::string& key, const Json& properties) {
  for (const auto& [undeclared, beside] : kUndeclaredKeys) {
    // The companion must be declared at this same node, so the undeclared key passes only where
    // its companion is known.
    if (key == undeclared && properties.contains(beside)) return true;
  }
  return false;
}

class KeyCheck {
 public:
  // Holds a reference to the caller's vector, so the check must not outlive it.
  explicit KeyCheck(std::vector<std::string>& out) : out_(out) {}

  void object(const Json& node, const Json& value, const std::string& place) {
    // Array items that are not objects, and scalar values, have no keys to check.
    if (!value.is_object()) return;
    auto closed = node.find("additionalProperties");
    // A closed object refuses unknown keys through the schema itself, so a warning here would
    // repeat that refusal.
    if (closed != node.end() && closed->is_boolean() && !closed->get<bool>()) return;
    auto properties = node.find("properties");
    if (properties == node.end() || !properties->is_object()) return;
    for (const auto& [key, child] : value.items()) {
      auto declared = properties->find(key);
      if (declared == properties->end()) {
        // An undeclared key is not descended into: there is no schema to check its contents
        // against.
        if (!readUndeclared(key, *properties)) unknown(key, node, *properties, place);
        continue;
      }
      // A key that only other types read is reported once here, and its contents are not searched
      // for further keys.
      if (!readByThisType(key, node, value, place)) continue;
      const Json& childSchema = resolvedSchema(*declared);
      if (child.is_object()) {
        // A top-level key is named bare; a nested key "k" under place P becomes "k of P".
        object(childSchema, child, place.empty() ? key : key + " of " + place);
      } else if (child.is_array()) {
        auto items = childSchema.find("items");
        // An array whose schema has no "items" is left unchecked.
        if (items == childSchema.end()) continue;
        const Json& itemSchema = resolvedSchema(*items);
        for (std::size_t i = 0; i < child.size(); ++i) {
          object(itemSchema, child[i], itemPlace(key, i, child[i], place));
        }
      }
    }
  }

 private:
  void unknown(const std::string& key, const Json& node, const Json& properties,
               const std::string& place) {
    std::string text = fmt::format("unknown key {} in {}, ignored", quote(key), where(place));
    if (std::string elsewhere = definitionHolding(key, node); !elsewhere.empty()) {
      text += fmt::format("; {} is a key of {}", quote(key), elsewhere);
    } else if (std::string closest = closestKey(key, properties); !closest.empty()) {
      text += fmt::format("; did you mean {}?", quote(closest));
    }
    out_.push_back(std::move(text));
  }

  // A key some "oneOf" branches list is read only by the types of those
  // branches, unless the entry requires it of every type.
  bool readByThisType(const std::string& key, const Json& node, const Json& value,
                      const std::string& place) {
    auto branches = node.find("oneOf");
    auto type = value.find("type");
    // Nothing is decided without "oneOf" branches or a string "type"; "type" itself and keys
    // required of every type are read whatever the type.
    if (branches == node.end() || !branches->is_array() || type == value.end() ||
        !type->is_string() || key == "type" || listed(node.value("required", Json()), key)) {
      return true;
    }
    std::vector<std::string> readers;
    bool typeKnown = false;
    for (const Json& branch : *branches) {
      const std::vector<std::string> types = branchTypes(branch);
      // typeKnown gathers over every branch, including branches that do not list the key, so a
      // type that no branch names is never warned about.
      typeKnown = typeKnown || listed(Json(types), type->get_ref<const std::string&>());
      auto properties = branch.find("properties");
      if (properties == branch.end() || !properties->contains(key)) continue;
      if (listed(Json(types), type->get_ref<const std::string&>())) return true;
      readers.insert(readers.end(), types.begin(), types.end());
    }
    // Example: the value's type is "csv". The "tail" branch lists "multiline_start", but "csv" is
    // not among its types, so readers becomes ["tail"]. The "csv" branch sets typeKnown. The
    // warning names "tail", and false is returned.
    if (readers.empty() || !typeKnown) return true;
    out_.push_back(fmt::format("key {} in {} is read by {} entries only, ignored", quote(key),
                               where(place), joinQuoted(readers)));
    return false;
  }

  static std::string where(const std::string& place) {
    return place.empty() ? "the configuration" : place;
  }

  // "input 1 (tail "app")", "filter 2 (grep) of input 1 (tail "app")",
  // "rule 1 of filter 2 (grep) of ...": places from 1, as validate names them.
  static std::string itemPlace(const std::string& key, std::size_t index, const Json& item,
                               const std::string& parent) {
    std::string singular = key;
    // "inputs" becomes "input" and "rules" becomes "rule"; a one-letter key keeps its 's'.
    if (singular.size() > 1 && singular.back() == 's') singular.pop_back();
    std::string text = fmt::format("{} {}", singular, index + 1);
    if (item.is_object()) {
      auto type = item.find("type");
      if (type != item.end() && type->is_string()) {
        text += " (" + type->get<std::string>();
        auto tag = item.find("tag");
        // The tag is shown only for top-level items, so nested places stay short.
        if (parent.empty() && tag != item.end() && tag->is_string()) {
          text += " " + quote(tag->get<std::string>());
        }
        text += ")";
      }
    }
    // Example: key "filters", index 1, item type "grep", parent "input 1 (tail "app")" gives
    // "filter 2 (grep) of input 1 (tail "app")".
    return parent.empty() ? text : text + " of " + parent;
  }

  std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> unknownKeyWarnings(const Json& root) {
  std::vector<std::string> warnings;
  // Starts at the schema's root with an empty place, which where() renders as "the configuration".
  KeyCheck(warnings).object(schemaDocument(), root, "");
  return warnings;
}

}  // namespace pelto
