// The JSON reader under every record: one value, the first value, and the
// field bindings with their type rules.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);
  auto whole = qm::parseJson(text);
  auto first = qm::parseFirstJsonValue(text);
  // A document that is one value is also its own first value.
  if (whole) FUZZ_CHECK(first && *first == *whole);
  if (!first) return 0;

  std::string name;
  std::int64_t count = 0;
  int small = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::string nested;
  (void)qm::JsonFields()
      .text("name", name)
      .integer("count", count)
      .integer("small", small)
      .number("ratio", ratio)
      .boolean("flag", flag)
      .textList("list", list)
      .textMap("map", map)
      .custom("nested",
              [&nested](const qm::Json& value) -> qm::Status {
                (void)qm::jsonTypeName(value);
                nested = QM_TRY(qm::readJsonText(value.is_object() ? value.value("x", qm::Json()) : value, "x"));
                return {};
              })
      .readFrom(*first);
  if (first->is_object()) {
    for (const auto& [key, value] : first->items()) {
      (void)qm::readJsonInteger(value, key);
      (void)qm::readJsonText(value, key);
    }
  }
  return 0;
}
