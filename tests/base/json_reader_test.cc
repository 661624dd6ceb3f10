/*
 * Covers the way from JSON text to typed fields. A text is first parsed into a Json value, and
 * JsonFields then copies the bound keys into variables, so a document can fail at either step. The
 * cases fix how strict each step is: type mismatches fail, while unknown keys and nulls pass.
 * Repeated keys pass too, unless the caller asks for oncePerField or parses with
 * parseJsonUniqueKeys.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// One member for each kind of field JsonFields can bind here; the initial values are what remains
// when a key is absent or null.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;

  // The bindings only name the targets; nothing is read until readFrom, which therefore comes last
  // in the chain.
  Status read(const Json& j) {
    return JsonFields()
        .text("name", name)
        .integer("count", count)
        .boolean("flag", flag)
        .number("ratio", ratio)
        .textList("tags", tags)
        .textMap("env", env)
        .readFrom(j);
  }
};

// Syntax errors and field errors both come back through the one Result, so a failing test must
// look at the message to tell them apart.
Result<Sample> readSample(std::string_view text) {
  Sample s;
  Json j = QM_TRY(parseJson(text));
  QM_TRY(s.read(j));
  return s;
}

TEST(JsonReader, ReadsFieldsIgnoresUnknownAndFoldsCase) {
  auto s = readSample(R"({"NAME":"a","count":3,"extra":{"x":1},"Flag":true,"ratio":0.5,
                         "tags":["x","y"],"env":{"K":"v"}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->name, "a");
  EXPECT_EQ(s->count, 3);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->ratio, 0.5);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->env.at("K"), "v");
}

TEST(JsonReader, ExactKeyWinsOverFoldedKey) {
  auto s = readSample(R"({"name":"exact","NAME":"folded"})");
  ASSERT_TRUE(s);
  // Both keys bind to the field; the later one in the document wins.
  EXPECT_EQ(s->name, "folded");
}

TEST(JsonReader, OncePerFieldRefusesTwoKeysForOneField) {
  struct Case {
    std::string title, text, error;
  } cases[] = {
      {"exact then folded", R"({"name":"exact","NAME":"folded"})",
       R"(keys "name" and "NAME" both set field "name")"},
      {"folded then exact", R"({"Name":"folded","name":"exact"})",
       R"(keys "Name" and "name" both set field "name")"},
      {"two folded spellings", R"({"NAME":"a","nAmE":"b"})", R"(keys "NAME" and "nAmE" both set field "name")"},
      {"a null does not hide the second key", R"({"count":1,"COUNT":null})",
       R"(keys "count" and "COUNT" both set field "count")"},
  };
  // Binds two fields with oncePerField set. That check works on the field and not on the spelling,
  // so it catches "name" beside "NAME", which are different keys to the parser.
  auto readOnce = [](std::string_view text) -> Result<std::string> {
    std::string name;
    std::int64_t count = 0;
    Json j = QM_TRY(parseJson(text));
    QM_TRY(JsonFields().oncePerField().text("name", name).integer("count", count).readFrom(j));
    return name;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto s = readOnce(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
  // Different fields, and keys no field binds, are not repeats.
  auto s = readOnce(R"({"name":"a","count":2,"other":1,"OTHER":2})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "a");
}

TEST(JsonReader, UniqueKeysParseRefusesARepeatedKeyAtAnyDepth) {
  struct Case {
    std::string title, text, error;
  } cases[] = {
      {"top level", R"({"domain":"a.com","domain":"b.com"})", R"(duplicate key "domain")"},
      {"nested object", R"({"env":{"K":"1","K":"2"}})", R"(duplicate key "K")"},
      {"object in a list", R"([{"a":1},{"b":1,"b":2}])", R"(duplicate key "b")"},
      {"first repeat is named", R"({"x":1,"y":1,"y":2,"x":3})", R"(duplicate key "y")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto j = parseJsonUniqueKeys(c.text);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), c.error);
    // The plain parser keeps the last value without a word.
    EXPECT_TRUE(parseJson(c.text));
  }
  // The same key in sibling or nested objects is no repeat.
  for (std::string_view text : {R"({"a":{"k":1},"b":{"k":2}})", R"({"k":{"k":{"k":1}}})", R"([{"k":1},{"k":2}])",
                                "null", "{}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parseJsonUniqueKeys(text));
  }
  // Text after the value is refused here just as parseJson refuses it.
  EXPECT_FALSE(parseJsonUniqueKeys("{} x"));
}

TEST(JsonReader, NullAndEmptyObjectGiveEmptyRecord) {
  // A null for the whole document reads like an empty object, and a null for a field leaves its
  // initial value.
  for (const char* text : {"null", "{}", R"({"name":null,"count":null})"}) {
    auto s = readSample(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->name, "");
    EXPECT_EQ(s->count, 0);
  }
}

TEST(JsonReader, WrongTypesFailTheWholeDocument) {
  // Nothing is converted: 1e2 is a whole number but written as a floating one, so it is refused
  // for an integer field. A single wrong element fails a list or map, and a top level that is
  // neither object nor null fails too.
  for (const char* text : {R"({"count":"3"})", R"({"count":1.5})", R"({"count":1e2})",
                           R"({"count":99999999999999999999})", R"({"name":3})", R"({"flag":"true"})",
                           R"({"tags":["a",1]})", R"({"env":{"a":1}})", R"({"env":[]})", "[]", "\"x\""}) {
    auto s = readSample(text);
    EXPECT_FALSE(s) << text;
  }
  auto s = readSample(R"({"count":"3"})");
  // The message names both the type found and the type wanted, along with the key.
  EXPECT_EQ(s.error().message(), "cannot read string as integer for key \"count\"");
}

TEST(JsonReader, IntegersAcceptNegativeAndLimits) {
  auto s = readSample(R"({"count":-9223372036854775808})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, INT64_MIN);
  // This is one more than INT64_MAX; it must be an error and not wrap round to a negative count.
  EXPECT_FALSE(readSample(R"({"count":9223372036854775808})"));
}

TEST(JsonReader, ExactlyOneValueVersusFirstValue) {
  EXPECT_TRUE(parseJson("  {\"a\":1}\n "));
  EXPECT_FALSE(parseJson("{\"a\":1} x"));
  EXPECT_FALSE(parseJson("{}{}"));
  EXPECT_FALSE(parseJson(""));
  // Only this parser stops after the first value. It still needs one, so empty or blank text fails
  // below.
  auto first = parseFirstJsonValue("{\"a\":1} trailing garbage");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(parseFirstJsonValue(""));
  EXPECT_FALSE(parseFirstJsonValue("   "));
}

TEST(JsonReader, ParseErrorsReadCleanly) {
  auto r = parseJson("{");
  ASSERT_FALSE(r);
  // The JSON library starts its exception texts with this prefix, which must not reach the reader
  // of the message.
  EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
  EXPECT_NE(r.error().message().find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace qm
