// The one JSON writer of the agent. Keys come out in the order they are
// written and every key is written; "<", ">", "&", U+2028 and U+2029 are
// escaped so bodies are safe to embed; invalid UTF-8 becomes U+FFFD; numbers
// are the shortest text that reads back as the same double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class JsonWriter {
 public:
  // indent > 0 writes one member per line with that many spaces per level.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int v) { return integer(v); }
  JsonWriter& value(long v) { return integer(v); }
  JsonWriter& value(long long v) { return integer(v); }
  JsonWriter& value(double v);
  JsonWriter& null();

  // key(name).value(v) in one call.
  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  JsonWriter& integer(std::int64_t v);

  struct Level {
    bool isObject;
    bool empty;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  int indent_;
};

// A JSON string literal (quotes included) under the rules above.
std::string jsonQuote(std::string_view s);
// The shortest decimal text that reads back as the same double.
std::string jsonNumber(double v);

}  // namespace qm
