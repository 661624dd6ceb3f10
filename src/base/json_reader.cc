/*
 * Parses JSON text into a document tree and copies chosen members of an object into the caller's
 * variables. The parse functions check nesting depth before calling nlohmann and turn its
 * exceptions into error values. Field binding goes in two stages: the chained methods store a key
 * with a closure that checks the type and writes the target by reference, and readFrom later runs
 * the closures against an object. Bound variables must therefore stay alive until readFrom has
 * returned.
 */
#include "base/json_reader.h"

#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "base/json_depth.h"
#include "base/text.h"

namespace qm {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string cleanParseMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    std::size_t close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// For 1.5 under "port" the text is: cannot read number 1.5 as integer for key "port".
Error typeError(const Json& value, std::string_view want, std::string_view key) {
  return Error("cannot read " + jsonTypeName(value) + " as " + std::string(want) + " for key \"" +
               std::string(key) + "\"");
}

Error tooDeep() {
  return Error("parse error: nested deeper than " + std::to_string(kJsonNestingLimit) + " levels");
}

}  // namespace

std::string jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number " + value.dump();
    case Json::value_t::number_float: return "number " + value.dump();
    default: return "value";
  }
}

Result<Json> parseJson(std::string_view text) {
  if (jsonNestsDeeperThan(text, kJsonNestingLimit)) return fail(tooDeep());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(cleanParseMessage(e));
  }
}

Result<Json> parseJsonUniqueKeys(std::string_view text) {
  if (jsonNestsDeeperThan(text, kJsonNestingLimit)) return fail(tooDeep());
  // One set of keys per object being read; the first repeat is remembered
  // and reported once the parser is done.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  // open works as a stack beside the parser: object_start pushes an empty set and object_end pops
  // it, so {"a":1,"b":{"a":2}} passes while {"a":1,"a":2} is refused. Returning true keeps the
  // parsed values in the result.
  Json::parser_callback_t watch = [&open, &repeated](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Json::parse_event_t::key && !open.empty() && parsed.is_string()) {
      if (!open.back().insert(parsed.get<std::string>()).second && !repeated) repeated = parsed.get<std::string>();
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    // A syntax error throws before this line, so it is reported in place of an earlier duplicate.
    if (repeated) return fail("duplicate key \"" + *repeated + "\"");
    return value;
  } catch (const std::exception& e) {
    return fail(cleanParseMessage(e));
  }
}

Result<Json> parseFirstJsonValue(std::string_view text) {
  // The depth check also ends with the first value, so deep nesting in the ignored rest does not
  // matter.
  if (jsonNestsDeeperThan(text, kJsonNestingLimit)) return fail(tooDeep());
  try {
    std::istringstream in{std::string(text)};
    Json value;
    in >> value;  // stops after the first complete value
    return value;
  } catch (const std::exception& e) {
    return fail(cleanParseMessage(e));
  }
}

Result<std::string> readJsonText(const Json& value, std::string_view key) {
  // Null reads as empty text, which matters for list and map items; for a bound field readFrom
  // skips null before this runs.
  if (value.is_null()) return std::string();
  if (!value.is_string()) return fail(typeError(value, "string", key));
  return value.get<std::string>();
}

Result<std::int64_t> readJsonInteger(const Json& value, std::string_view key) {
  if (value.is_null()) return 0;
  // The parser stores non-negative integers as unsigned, so the upper range is checked here:
  // 9223372036854775808 would turn negative in the cast and is refused.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(typeError(value, "integer", key));
    }
    return static_cast<std::int64_t>(u);
  }
  // Fractions, exponents and numbers beyond 64 bits arrive as floats.
  if (!value.is_number_integer()) return fail(typeError(value, "integer", key));
  return value.get<std::int64_t>();
}

JsonFields& JsonFields::text(std::string key, std::string& out) {
  // A copy is needed because key is moved into the binding while the closure still uses the name
  // in its errors.
  std::string k = key;
  return custom(std::move(key), [&out, k](const Json& v) -> Status {
    out = QM_TRY(readJsonText(v, k));
    return {};
  });
}

JsonFields& JsonFields::integer(std::string key, std::int64_t& out) {
  std::string k = key;
  return custom(std::move(key), [&out, k](const Json& v) -> Status {
    out = QM_TRY(readJsonInteger(v, k));
    return {};
  });
}

JsonFields& JsonFields::integer(std::string key, int& out) {
  std::string k = key;
  return custom(std::move(key), [&out, k](const Json& v) -> Status {
    std::int64_t n = QM_TRY(readJsonInteger(v, k));
    // With a 32-bit int, 4294967296 would be cut to 0 by the cast below.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return fail(typeError(v, "integer", k));
    }
    out = static_cast<int>(n);
    return {};
  });
}

JsonFields& JsonFields::number(std::string key, double& out) {
  std::string k = key;
  return custom(std::move(key), [&out, k](const Json& v) -> Status {
    if (!v.is_number()) return fail(typeError(v, "number", k));
    out = v.get<double>();
    return {};
  });
}

JsonFields& JsonFields::boolean(std::string key, bool& out) {
  std::string k = key;
  return custom(std::move(key), [&out, k](const Json& v) -> Status {
    if (!v.is_boolean()) return fail(typeError(v, "boolean", k));
    out = v.get<bool>();
    return {};
  });
}

JsonFields& JsonFields::textList(std::string key, std::vector<std::string>& out) {
  std::string k = key;
  return custom(std::move(key), [&out, k](const Json& v) -> Status {
    if (!v.is_array()) return fail(typeError(v, "array of strings", k));
    // Filled aside and moved over at the end, so a bad item leaves out untouched; a good list
    // replaces the old content rather than adding to it.
    std::vector<std::string> list;
    for (const Json& item : v) list.push_back(QM_TRY(readJsonText(item, k)));
    out = std::move(list);
    return {};
  });
}

JsonFields& JsonFields::textMap(std::string key, std::map<std::string, std::string>& out) {
  std::string k = key;
  return custom(std::move(key), [&out, k](const Json& v) -> Status {
    if (!v.is_object()) return fail(typeError(v, "object of strings", k));
    std::map<std::string, std::string> map;
    for (const auto& [name, item] : v.items()) map[name] = QM_TRY(readJsonText(item, k));
    out = std::move(map);
    return {};
  });
}

JsonFields& JsonFields::oncePerField() {
  oncePerField_ = true;
  return *this;
}

JsonFields& JsonFields::custom(std::string key, Reader read) {
  bindings_.push_back({std::move(key), std::move(read)});
  return *this;
}

// Walks the document's members, not the bindings, so a bound key that is absent leaves its
// variable as it was and is no error. Reading stops at the first failing member; fields read
// before it keep their new values.
Status JsonFields::readFrom(const Json& value) const {
  if (value.is_null()) return {};
  if (!value.is_object()) return fail("cannot read " + jsonTypeName(value) + " as object");
  // Which key bound each field: a second one would decide by its place in
  // the document, so {"domain":"a.com","DOMAIN":"b.com"} is refused.
  std::vector<std::pair<const Binding*, std::string>> bound;
  for (const auto& [name, item] : value.items()) {
    const Binding* match = nullptr;
    // An exact match is looked for across all bindings first; with fields "id" and "ID" a single
    // case-insensitive pass would give both keys to whichever was bound first.
    for (const Binding& b : bindings_) {
      if (b.key == name) {
        match = &b;
        break;
      }
    }
    if (match == nullptr) {
      for (const Binding& b : bindings_) {
        if (equalFold(b.key, name)) {
          match = &b;
          break;
        }
      }
    }
    if (match == nullptr) continue;  // unknown keys are ignored
    for (const auto& [binding, key] : bound) {
      if (oncePerField_ && binding == match) {
        return fail("keys \"" + key + "\" and \"" + name + "\" both set field \"" + match->key + "\"");
      }
    }
    // Noted before the null check, so a null member also counts as having used its field.
    bound.emplace_back(match, name);
    // The variable keeps whatever it held before, a preset default included.
    if (item.is_null()) continue;
    QM_TRY(match->read(item));
  }
  return {};
}

}  // namespace qm
