#include "config/schema_document.h"

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/config_schema.h"

namespace pelto {

namespace {

using Json = nlohmann::json;

// Edits between two keys, a swap of neighbours counting as one: typing
// mistakes are mostly one of these.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Keys longer than this are not compared: nobody misspells a paragraph, and
// the table above grows with the product of the lengths.
constexpr std::size_t kLongestComparedKey = 64;

}  // namespace

const Json& schemaDocument() {
  static const Json& parsed = *new Json(Json::parse(configSchema()));
  return parsed;
}

const Json& resolvedSchema(const Json& node) {
  if (!node.is_object()) return node;
  auto ref = node.find("$ref");
  if (ref == node.end() || !ref->is_string()) return node;
  constexpr std::string_view kPrefix = "#/definitions/";
  const std::string& target = ref->get_ref<const std::string&>();
  if (target.rfind(kPrefix, 0) != 0) return node;
  const Json& definitions = schemaDocument().at("definitions");
  auto found = definitions.find(target.substr(kPrefix.size()));
  return found == definitions.end() ? node : *found;
}

std::string closestKey(std::string_view key, const Json& properties) {
  if (key.size() > kLongestComparedKey || !properties.is_object()) return "";
  std::string best;
  std::size_t bestDistance = 0;
  for (const auto& [known, unused] : properties.items()) {
    const std::size_t distance = editDistance(key, known);
    if (best.empty() || distance < bestDistance) {
      best = known;
      bestDistance = distance;
    }
  }
  if (bestDistance <= 2 || bestDistance * 4 <= key.size()) return best;
  // A key cut short ("ca" for "ca_file") is far from the whole one.
  constexpr std::size_t kShortestPrefix = 2;
  if (key.size() < kShortestPrefix) return "";
  for (const auto& [known, unused] : properties.items()) {
    if (known.size() > key.size() && known.compare(0, key.size(), key) == 0) return known;
  }
  return "";
}

}  // namespace pelto
