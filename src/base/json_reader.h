// The one JSON reader of the agent, on top of nlohmann-json. Records bind
// their keys with JsonFields: unknown keys are ignored, a key matches a field
// case-insensitively when no exact match exists, a value of the wrong type
// fails the whole document, null leaves a field empty, and integers are
// taken only as whole numbers written without fraction or exponent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm {

using Json = nlohmann::ordered_json;

// The text must be exactly one JSON value, white space around it allowed.
Result<Json> parseJson(std::string_view text);
// The same, refused when an object names one key twice: the parser would
// keep the last one silently. For documents a request hands over.
Result<Json> parseJsonUniqueKeys(std::string_view text);
// Reads the first JSON value and ignores whatever follows it.
Result<Json> parseFirstJsonValue(std::string_view text);

class JsonFields {
 public:
  using Reader = std::function<Status(const Json&)>;

  JsonFields& text(std::string key, std::string& out);
  JsonFields& integer(std::string key, std::int64_t& out);
  JsonFields& integer(std::string key, int& out);
  JsonFields& number(std::string key, double& out);
  JsonFields& boolean(std::string key, bool& out);
  JsonFields& textList(std::string key, std::vector<std::string>& out);
  JsonFields& textMap(std::string key, std::map<std::string, std::string>& out);
  // Any other shape (a nested record, a list of records); not called for null.
  JsonFields& custom(std::string key, Reader read);

  // Two keys that bind one field ("domain" and "DOMAIN") fail the record
  // instead of the later one winning: for documents a request hands over.
  JsonFields& oncePerField();

  // Fills the bound fields from an object; null is an empty record.
  Status readFrom(const Json& value) const;

 private:
  struct Binding {
    std::string key;
    Reader read;
  };
  std::vector<Binding> bindings_;
  bool oncePerField_ = false;
};

// Helpers for custom readers.
std::string jsonTypeName(const Json& value);
Result<std::string> readJsonText(const Json& value, std::string_view key);
Result<std::int64_t> readJsonInteger(const Json& value, std::string_view key);

}  // namespace qm
