// Records and filter entries written as JSON text, for the filter tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log_object.h"
#include "config/configuration.h"

namespace pelto::filter::testing {

inline LogObject objectFrom(std::string_view json) {
  Result<Value> value = json::decodeValue(json);
  if (!value.ok()) {
    ADD_FAILURE() << "bad JSON in the test: " << json << ": " << value.error().message();
    return {};
  }
  if (value->asObject() == nullptr) {
    ADD_FAILURE() << "not a JSON object in the test: " << json;
    return {};
  }
  return std::move(*value->asObject());
}

inline std::string encoded(const LogObject& object) {
  Result<std::string> text = json::encode(object);
  return text.ok() ? *text : "<" + text.error().message() + ">";
}

// Like encoded(), with "<", ">" and "&" left as they are, for expectations
// that read better unescaped.
inline std::string readable(const LogObject& object) {
  std::string text;
  json::WriteOptions options;
  options.escapeHtml = false;
  Error e = json::appendObject(text, object, options);
  return e ? "<" + e.message() + ">" : text;
}

// Reads the entry keys the field steps use: "key", "keys", "value", "values".
inline Filter filterFrom(std::string_view json) {
  Filter filter;
  LogObject entry = objectFrom(json);
  if (const Value* key = entry.find("key")) filter.Key = *key->asString();
  if (const Value* keys = entry.find("keys")) {
    for (const Value& key : *keys->asList()) filter.Keys.push_back(*key.asString());
  }
  if (const Value* value = entry.find("value")) filter.Value = *value;
  if (const Value* values = entry.find("values")) {
    for (const Value& item : *values->asList()) {
      FieldConf field;
      field.Key = *item.asObject()->find("key")->asString();
      field.Value = *item.asObject()->find("value");
      filter.Values.push_back(std::move(field));
    }
  }
  return filter;
}

}  // namespace pelto::filter::testing
