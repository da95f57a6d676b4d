#include <gtest/gtest.h>

#include <string>

#include "kalo/support/json.hpp"

namespace json = kalo::json;

namespace {

std::string error_of(std::string_view text, std::size_t limit = json::DEFAULT_NESTING_LIMIT) {
  auto value = json::parse(text, limit);
  if (value) return "(no error)";
  return value.error().text();
}

}  // namespace

TEST(JsonParse, ReportsSyntaxErrorsWithLineAndByteColumn) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-123456789012345678901234567890e300", "number out of range at line 1 column 35"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{\n  \"a\": [1,\n    x]}", "expected value at line 3 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.expected) << c.input;
}

TEST(JsonParse, NestingLimitCountsTheTopLevelAsTheFirstLevel) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of("[[[]]]", 3), "recursion limit exceeded at line 1 column 3");
  EXPECT_EQ(error_of("{\"a\":{\"b\":{}}}", 3), "recursion limit exceeded at line 1 column 11");
}

TEST(JsonParse, BuildsATreeThatKeepsMemberOrderAndExactNumbers) {
  auto value = json::parse(
      " {\"z\":1,\"a\":[true,false,null],\"m\":-7,\"big\":18446744073709551615,\"f\":1.5,\"s\":\"\\u00e9\\ud83d\\ude00/\"} ");
  ASSERT_TRUE(value.ok()) << value.error().text();
  const json::Object* object = value->as_object();
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->size(), 6u);
  EXPECT_EQ((*object)[0].first, "z");
  EXPECT_EQ((*object)[1].first, "a");
  EXPECT_EQ(*value->find("a"), json::Value(json::Array{true, false, nullptr}));
  EXPECT_EQ(value->find("m")->as_int64(), -7);
  EXPECT_EQ(*value->find("big"), json::Value(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(value->find("f")->as_double(), 1.5);
  EXPECT_EQ(*value->find("s")->as_string(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(value->find("missing"), nullptr);
  EXPECT_EQ(*json::parse("1e-999"), json::Value(0.0));
  EXPECT_EQ(*json::parse("-9223372036854775808"), json::Value(std::int64_t{INT64_MIN}));
  EXPECT_EQ(json::write(*value),
            "{\"z\":1,\"a\":[true,false,null],\"m\":-7,\"big\":18446744073709551615,\"f\":1.5,\"s\":\"\xc3\xa9\xf0\x9f\x98\x80/\"}");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"a/b", "\"a/b\""},
      {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.input), c.expected) << c.input;
  EXPECT_EQ(json::write(json::Value(json::Object{{"k", json::Array{}}, {"e", json::Object{}}})), "{\"k\":[],\"e\":{}}");
}

TEST(JsonReader, DescribesAValueOfTheWrongType) {
  struct Case {
    std::string input;
    std::string expected;
    json::Error::Kind kind;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1", json::Error::Kind::Type},
      {"-12", "invalid type: integer `-12`, expected a string at line 1 column 3", json::Error::Kind::Type},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3", json::Error::Kind::Type},
      {"2e0", "invalid type: floating point `2.0`, expected a string at line 1 column 3", json::Error::Kind::Type},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4", json::Error::Kind::Type},
      {"null", "invalid type: null, expected a string at line 1 column 4", json::Error::Kind::Type},
      {"{\"a\":1}", "invalid type: map, expected a string at line 1 column 1", json::Error::Kind::Type},
      {" [1]", "invalid type: sequence, expected a string at line 1 column 2", json::Error::Kind::Type},
      {"nul", "EOF while parsing a value at line 1 column 3", json::Error::Kind::Syntax},
      {"}", "expected value at line 1 column 1", json::Error::Kind::Syntax},
  };
  for (const auto& c : cases) {
    json::Reader reader(c.input);
    auto result = reader.read_string("a string");
    ASSERT_FALSE(result.ok()) << c.input;
    EXPECT_EQ(result.error().text(), c.expected) << c.input;
    EXPECT_EQ(result.error().kind, c.kind) << c.input;
  }
  json::Reader reader("\"x\\\"y\"");
  auto found = reader.unexpected_value("a map");
  EXPECT_EQ(found.text(), "invalid type: string \"x\\\"y\", expected a map at line 1 column 6");
}

TEST(JsonReader, SkipsAnyWellFormedValueAndStopsAfterIt) {
  json::Reader reader(R"([{"a":[1,{"b":null}],"c":"\u0041"}, 2.5e3] tail)");
  ASSERT_TRUE(reader.skip_value().ok());
  EXPECT_EQ(reader.position(), (json::Position{1, 42}));
  EXPECT_EQ(reader.peek(), 't');

  json::Reader bad(R"({"a":[1,{"b":nul}]})");
  auto status = bad.skip_value();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "expected ident at line 1 column 17");
}
