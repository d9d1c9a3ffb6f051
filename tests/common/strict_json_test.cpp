/*
 * Tests a JSON parser that keeps more than plain values, and the reader and writer built around
 * it. Parsing yields a tree that retains duplicate members, number text and end offsets, and the
 * object reader then applies stricter rules to that tree and reports positions from the source
 * text. Writer output is compared with that of nlohmann for the same value. The last part checks
 * that nesting is bounded both for text and for trees converted from nlohmann values.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace sj = kestrin_common::strict_json;

TEST(StrictJsonParse, ErrorsCarryLineAndColumn) {
  struct Case {
    const char* text;
    const char* starts;
    const char* position;
  };
  const Case cases[] = {
      {"", "syntax error while parsing value", " at line 1 column 0"},
      {"{\n  \"a\": 1,\n}", "syntax error while parsing object key", " at line 3 column 1"},
      {"[1] x", "syntax error while parsing value", " at line 1 column 5"},
      {"{\"a\" 1}", "syntax error while parsing object separator", " at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = sj::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(c.starts)) << parsed.error();
    EXPECT_TRUE(parsed.error().ends_with(c.position)) << parsed.error();
  }
}

TEST(StrictJsonParse, KeepsDuplicateMembersAndEndOffsets) {
  const std::string text = "{\"a\": 1, \"a\": [true, -2, 2.50]}";
  const auto parsed = sj::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->members.size(), 2u);
  EXPECT_EQ(parsed->members[0].key, "a");
  EXPECT_EQ(parsed->members[0].value.end, text.find(','));  // just past the 1
  const auto& list = parsed->members[1].value;
  ASSERT_EQ(list.elements.size(), 3u);
  EXPECT_EQ(list.elements[1].kind, sj::Value::Kind::Negative);
  // The number keeps its source spelling; a conversion to double would lose the final zero.
  EXPECT_EQ(list.elements[2].text, "2.50");
  EXPECT_EQ(parsed->end, text.size());
}

TEST(StrictJsonDescribe, NamesValuesLikeTheBridge) {
  // The parse result is dereferenced unchecked, so only well-formed JSON may be passed in.
  const auto check = [](const char* text, const char* expected) {
    EXPECT_EQ(sj::describe(*sj::parse(text)), expected) << text;
  };
  check("null", "null");
  check("true", "boolean `true`");
  check("-1", "integer `-1`");
  check("7", "integer `7`");
  check("2.0", "floating point `2.0`");
  check("\"x\"", "string \"x\"");
  check("[]", "sequence");
  check("{}", "map");
}

TEST(StrictJsonWriter, PrettyAndCompactMatchNlohmannDumps) {
  // The file form must stay byte-compatible with what the store wrote before:
  // nlohmann's dump(2) layout, non-ASCII text as UTF-8.
  const auto value = nlohmann::json::parse(
      R"({"b":[],"a":{},"c":[1,{"d":"é\n\u0001\"\\","e":null}],"f":true,"g":"中文"})");
  // dump(2) keeps an empty array or object on one line and writes U+0001 as an escape, and the
  // writer has to do the same.
  sj::Writer pretty(sj::Form::Pretty);
  pretty.any(value);
  EXPECT_EQ(pretty.text(), value.dump(2));
  sj::Writer compact(sj::Form::Compact);
  compact.any(value);
  EXPECT_EQ(compact.text(), value.dump());
}

TEST(StrictJsonWriter, InvalidUtf8IsReplacedNotEmittedRaw) {
  sj::Writer writer(sj::Form::Compact);
  // The literal is split because "\xffb" would be read as one longer hex escape.
  writer.string(std::string("a\xff" "b"));
  EXPECT_EQ(writer.text(), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(StrictJsonReader, StringMapRejectsDuplicateKeys) {
  static constexpr std::array<std::string_view, 1> kKeys = {"m"};
  const std::string text = "{\"m\": {\"x\": \"1\", \"x\": \"2\"}}";
  const auto tree = sj::parse(text);
  // Parsing succeeds despite the repeated key, since the tree keeps duplicates. The refusal comes
  // later, from string_map.
  ASSERT_TRUE(tree);
  const auto source = sj::text_source(text);
  auto reader = sj::ObjectReader::open(*tree, "struct T", kKeys, source);
  ASSERT_TRUE(reader);
  // The argument is an index into kKeys, so 0 means "m".
  const auto map = reader->string_map(0);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error(), "duplicate field `x` at line 1 column 20");
}

}  // namespace

namespace {

TEST(StrictJsonParse, DeepNestingIsRefusedNotACrash) {
  const std::string deep(100000, '[');
  const auto parsed = sj::parse(deep);
  ASSERT_FALSE(parsed);
  // 128 levels are allowed and the 129th bracket is refused, long before the end of the input.
  EXPECT_EQ(parsed.error(), "recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(sj::parse(std::string(100, '[') + std::string(100, ']')));

  nlohmann::json arg = nlohmann::json::array();
  // Wraps the value 200 times around an empty array, giving 201 levels. There is no source text
  // here, so the expected message has no position.
  for (int i = 0; i < 200; ++i) arg = nlohmann::json::array({arg});
  const auto tree = sj::from_json_checked(arg);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "recursion limit exceeded");
}

}  // namespace
