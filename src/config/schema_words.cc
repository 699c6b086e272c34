/*
 * Turns the schema validator's fault texts into messages an operator can act on, phrased from what
 * the schema declares for the faulty place. violationInOperatorWords first calls locate, which
 * walks the context path through the document and the schema side by side. At each step it gathers
 * the declared property schemas: the entry's "oneOf" branch, then the schema itself, then its
 * "then". The resulting Place answers keyword lookups in that order, and each recognised validator
 * text is rebuilt from those keywords. An unrecognised text, or a path that cannot be followed,
 * comes back unchanged.
 */
#include "config/schema_words.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/quote.h"
#include "config/schema_document.h"

namespace pelto {

namespace {

using Json = nlohmann::json;

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A value as the file shows it; long ones cut short.
std::string shown(const Json& value) {
  constexpr std::size_t kShownBytes = 80;
  // Compact dump; the replace handler substitutes invalid UTF-8 instead of throwing, so a
  // malformed text from the file still yields a message.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Longer dumps keep their first 80 bytes and gain "...", so the result is at most 83 bytes.
  if (text.size() > kShownBytes) text = text.substr(0, kShownBytes) + "...";
  return text;
}

// Names the kind of value found, with its text for scalars; objects and lists are named without
// their content.
std::string kindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "the text " + shown(value);
    case Json::value_t::boolean:
      return "the boolean " + shown(value);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "the integer " + shown(value);
    case Json::value_t::number_float:
      return "the number " + shown(value);
    default:
      return "an unsupported value";
  }
}

// Words for a schema "type", which is one name or a list of names: ["string", "integer"] gives "a
// text or an integer". Unknown names pass through as they are, non-text list members are skipped,
// and any other form gives an empty text.
std::string expectedKind(const Json& type) {
  auto one = [](const std::string& name) -> std::string {
    if (name == "string") return "a text";
    if (name == "integer") return "an integer";
    if (name == "number") return "a number";
    if (name == "boolean") return "true or false";
    if (name == "array") return "a list";
    if (name == "object") return "an object";
    return name;
  };
  if (type.is_string()) return one(type.get<std::string>());
  std::string text;
  if (type.is_array()) {
    for (const Json& name : type) {
      if (!name.is_string()) continue;
      text += (text.empty() ? "" : " or ") + one(name.get<std::string>());
    }
  }
  return text;
}

// Joins `values` with ", " and puts `lastJoin` before the last one: three values with " and " give
// v1, v2 and v3. Texts go through quote(), other values as JSON, and a non-list gives "".
std::string quotedList(const Json& values, std::string_view lastJoin) {
  std::string text;
  if (!values.is_array()) return text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += i + 1 == values.size() ? std::string(lastJoin) : ", ";
    text += values[i].is_string() ? quote(values[i].get<std::string>()) : values[i].dump();
  }
  return text;
}

// The schema nodes that speak for one place of the document: the declared
// property, and the "oneOf" branch of the entry's "type" when it says more
// of it (a pattern only one type imposes).
struct Place {
  // Order matters: owner() takes the first match, so the order in which locate pushes decides
  // whose keyword is used.
  std::vector<const Json*> schemas;
  const Json* value = nullptr;

  // The first schema node that has `keyword`.
  const Json* owner(std::string_view keyword) const {
    for (const Json* schema : schemas) {
      if (schema->is_object() && schema->contains(keyword)) return schema;
    }
    return nullptr;
  }
  const Json* first(std::string_view keyword) const {
    const Json* schema = owner(keyword);
    // The keyword's value inside its owner, or null when no node has it.
    return schema == nullptr ? nullptr : &schema->at(std::string(keyword));
  }
};

// The "oneOf" branch of `schema` selected by `value`'s "type", if any.
const Json* branchFor(const Json& schema, const Json& value) {
  // No branch unless the schema has a "oneOf" list and the value is an object with a "type" key.
  auto branches = schema.find("oneOf");
  auto type = value.is_object() ? value.find("type") : value.end();
  if (branches == schema.end() || !branches->is_array() || !value.is_object() ||
      type == value.end()) {
    return nullptr;
  }
  // A branch is chosen by its properties' "type" schema, through "const" or "enum"; the first
  // branch that matches wins, and branches with no such selector are skipped.
  for (const Json& branch : *branches) {
    const Json* selector = nullptr;
    if (auto properties = branch.find("properties"); properties != branch.end()) {
      if (auto found = properties->find("type"); found != properties->end()) selector = &*found;
    }
    if (selector == nullptr) continue;
    if (auto constant = selector->find("const");
        constant != selector->end() && *constant == *type) {
      return &branch;
    }
    if (auto values = selector->find("enum"); values != selector->end() && values->is_array()) {
      for (const Json& v : *values) {
        if (v == *type) return &branch;
      }
    }
  }
  return nullptr;
}

// Follows `context` through the document and the schema together.
std::optional<Place> locate(const Json& root, const std::vector<std::string>& context) {
  Place place{{&schemaDocument()}, &root};
  for (const std::string& part : context) {
    if (part == "<root>") continue;
    // Each part must be "[name]"; any other shape, a step past a scalar, a bad index or a missing
    // key ends the walk, and the caller keeps the validator's text.
    if (part.size() < 2 || part.front() != '[' || part.back() != ']') return std::nullopt;
    const std::string name = part.substr(1, part.size() - 2);
    const Json& value = *place.value;
    Place next;
    if (value.is_array()) {
      std::size_t index = 0;
      try {
        // stoul throws on a name that is not a number; that ends the walk instead of the message.
        index = static_cast<std::size_t>(std::stoul(name));
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (index >= value.size()) return std::nullopt;
      next.value = &value[index];
      // A list's elements take the "items" of the first node declaring it, with its reference
      // followed.
      if (const Json* items = place.first("items")) next.schemas.push_back(&resolvedSchema(*items));
    } else if (value.is_object()) {
      auto child = value.find(name);
      if (child == value.end()) return std::nullopt;
      next.value = &*child;
      // Every node of the place contributes; when none declares `name`, next has no schemas and
      // every later keyword lookup finds nothing.
      for (const Json* schema : place.schemas) {
        const Json* branch = branchFor(*schema, value);
        // A conditional's "then" may constrain the key too (gzip needs
        // msgpack); its words are only looked up for its own violations.
        auto then = schema->find("then");
        const Json* conditional = then == schema->end() ? nullptr : &*then;
        // Pushed in this order, so first() prefers the branch of the entry's type, then the
        // general declaration, then the conditional.
        for (const Json* owner : {branch, schema, conditional}) {
          if (owner == nullptr) continue;
          auto properties = owner->find("properties");
          if (properties == owner->end()) continue;
          auto declared = properties->find(name);
          if (declared != properties->end()) next.schemas.push_back(&resolvedSchema(*declared));
        }
      }
    } else {
      return std::nullopt;
    }
    place = std::move(next);
  }
  return place;
}

// The text after `prefix` up to its last single quote: a rest of host'. becomes host. Without any
// quote the whole rest is kept.
std::string quotedBetween(const std::string& description, std::string_view prefix) {
  std::string rest = description.substr(prefix.size());
  const std::size_t end = rest.rfind('\'');
  return end == std::string::npos ? rest : rest.substr(0, end);
}

// An entry that matches no branch: what its own "type" requires.
std::string noBranch(const Place& place) {
  const Json& value = *place.value;
  for (const Json* schema : place.schemas) {
    const Json* branch = branchFor(*schema, value);
    if (branch == nullptr) continue;
    // Keys the branch requires, plus those its "else" requires, listed together.
    Json required = branch->value("required", Json::array());
    if (auto otherwise = branch->find("else"); otherwise != branch->end()) {
      for (const Json& key : otherwise->value("required", Json::array())) required.push_back(key);
    }
    // "Input entry" names an entry; "Filter", a filter.
    std::string noun = schema->value("title", std::string("entry"));
    // On a one-word title rfind gives npos, and npos + 1 wraps to 0, keeping the whole title:
    // "Filter" becomes "filter".
    noun = noun.substr(noun.rfind(' ') + 1);
    for (char& c : noun) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string text =
        fmt::format("a {} {} requires {}", quote(value.at("type").get<std::string>()), noun,
                    quotedList(required, " and "));
    // When the branch's "if" requires keys, they are offered as the alternative set.
    if (auto condition = branch->find("if"); condition != branch->end()) {
      const Json alternative = condition->value("required", Json::array());
      if (!alternative.empty()) text += ", or " + quotedList(alternative, " and ");
    }
    return text;
  }
  // A "type" that selects no branch: its own violation says what is wrong.
  return "";
}

}  // namespace

std::string violationInOperatorWords(const Json& root, const std::vector<std::string>& context,
                                     const std::string& description) {
  // A context that cannot be followed leaves the validator's own text.
  std::optional<Place> place = locate(root, context);
  if (!place) return description;
  constexpr std::string_view kMissing = "Missing required property '";
  constexpr std::string_view kUnknown =
      "Object contains a property that could not be validated using 'properties' or "
      "'additionalProperties' constraints: '";
  constexpr std::string_view kDependency = "Missing dependency '";
  constexpr std::string_view kAtLeast = "Expected number greater than or equal to ";
  constexpr std::string_view kAtMost = "Expected number less than or equal to ";

  if (startsWith(description, kMissing)) {
    return fmt::format("missing key {}", quote(quotedBetween(description, kMissing)));
  }
  if (startsWith(description, kUnknown)) {
    const std::string key = quotedBetween(description, kUnknown);
    std::string text = fmt::format("unknown key {}", quote(key));
    // `place` is the object holding the unknown key, so its "properties" are the keys closestKey
    // compares against.
    if (const Json* properties = place->first("properties")) {
      if (std::string closest = closestKey(key, *properties); !closest.empty()) {
        text += fmt::format("; did you mean {}?", quote(closest));
      }
    }
    return text;
  }
  if (startsWith(description, kDependency)) {
    const std::string key = quotedBetween(description, kDependency);
    std::string text = fmt::format("missing key {}", quote(key));
    if (const Json* dependencies = place->first("dependencies")) {
      // Names the first key present in the value whose dependency list holds the missing one.
      for (const auto& [owner, needs] : dependencies->items()) {
        if (place->value->contains(owner) && needs.is_array() &&
            std::find(needs.begin(), needs.end(), Json(key)) != needs.end()) {
          return text + fmt::format(", which {} needs", quote(owner));
        }
      }
    }
    return text;
  }
  // Built from the declared type and the kind of the value found, for example: expected an
  // integer, given the text "30".
  if (description == "Value type not permitted by 'type' constraint.") {
    const Json* type = place->first("type");
    if (type == nullptr) return description;
    return fmt::format("expected {}, given {}", expectedKind(*type), kindOf(*place->value));
  }
  if (description == "Failed to match against any enum values.") {
    const Json* values = place->first("enum");
    if (values == nullptr) return description;
    return fmt::format("{} is not one of {}", shown(*place->value), quotedList(*values, " or "));
  }
  if (description == "Failed to match expected value set by 'const' constraint.") {
    const Json* constant = place->first("const");
    if (constant == nullptr) return description;
    std::string text = fmt::format("must be {}, given {}", shown(*constant), shown(*place->value));
    // The title of the node that asks for the value says why.
    const Json& asking = *place->owner("const");
    if (auto title = asking.find("title"); title != asking.end() && title->is_string()) {
      text += fmt::format(" ({})", title->get<std::string>());
    }
    return text;
  }
  // The pattern itself is not shown; the schema's "description" of the value stands for it, and
  // without one the validator's text is kept.
  if (description == "Failed to match regex specified by 'pattern' constraint.") {
    const Json* what = place->first("description");
    if (what == nullptr || !what->is_string()) return description;
    return fmt::format("{} is not {}", shown(*place->value), what->get<std::string>());
  }
  // The bound comes from the schema, dumped as JSON, not parsed out of the validator's text.
  if (const Json* minimum = place->first("minimum");
      startsWith(description, kAtLeast) && minimum != nullptr) {
    return fmt::format("must be at least {}, given {}", minimum->dump(), shown(*place->value));
  }
  if (const Json* maximum = place->first("maximum");
      startsWith(description, kAtMost) && maximum != nullptr) {
    return fmt::format("must be at most {}, given {}", maximum->dump(), shown(*place->value));
  }
  // Both texts mean an entry fitting no "oneOf" branch; noBranch gives an empty text when the
  // entry's "type" selects none.
  if (startsWith(description, "Failed to validate against any child schemas allowed by oneOf") ||
      description == "Failed to validate against exactly one child schema.") {
    return noBranch(*place);
  }
  return description;
}

}  // namespace pelto
