#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "models/parse.h"

namespace ovrel::json {
namespace {

std::string value_error(std::string_view text) {
  Reader r(text);
  boost::json::value v;
  if (r.read_value(v) && r.finish()) return "ok";
  return r.error().display();
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"@", "expected value at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"[1]  ", "ok"},
      {"1e-400", "ok"},
      {"\"\\ud83d\\ude00 \xc3\xa9\"", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingStopsAtLevel128) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(value_error(nested(127)), "ok");
  EXPECT_EQ(value_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(128, '}');
  EXPECT_EQ(value_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, SkipsDeepUnknownValuesWithoutRecursion) {
  constexpr int kDepth = 1'000'000;
  std::string text = "{\"x\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + ",\"kind\":\"layer\"}";
  Reader r(text);
  static constexpr Field fields[] = {{"kind", Presence::Required}};
  static constexpr RecordShape shape{"struct T", "struct T with 1 element", fields};
  std::string kind;
  ASSERT_TRUE(read_record(r, shape, [&](std::size_t) { return r.read_string(kind); }) && r.finish())
      << r.error().display();
  EXPECT_EQ(kind, "layer");

  // Unclosed, the same depth is an error and not a crash.
  std::string open = "{\"x\":" + std::string(kDepth, '[');
  Reader r2(open);
  EXPECT_FALSE(read_record(r2, shape, [&](std::size_t) { return r2.read_string(kind); }));
  EXPECT_EQ(r2.error().message, "EOF while parsing a list");
}

TEST(JsonReader, ScalarTypeErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"9223372036854775807", "ok 9223372036854775807"},
      {"\"5\"", "invalid type: string \"5\", expected i64 at line 1 column 3"},
      {"null", "invalid type: null, expected i64 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected i64 at line 1 column 0"},
      {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::int64_t v = 0;
    std::string got = r.read_i64(v) && r.finish() ? "ok " + std::to_string(v) : r.error().display();
    EXPECT_EQ(got, c.error) << c.text;
  }
  Reader r("-1");
  std::uint64_t u;
  EXPECT_FALSE(r.read_u64(u));
  EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u64");
  Reader r32("2147483648");
  std::int32_t i32;
  EXPECT_FALSE(r32.read_i32(i32));
  EXPECT_EQ(r32.error().message, "invalid value: integer `2147483648`, expected i32");
}

TEST(JsonReader, ValuesKeepKeyOrderAndNumberKinds) {
  Reader r(R"({"a":1,"b":2.0,"a":3,"c":-4,"d":18446744073709551615})");
  boost::json::value v;
  ASSERT_TRUE(r.read_value(v) && r.finish());
  EXPECT_EQ(to_compact(v), R"({"a":3,"b":2.0,"c":-4,"d":18446744073709551615})");
  EXPECT_TRUE(v.at("a").is_int64());
  EXPECT_TRUE(v.at("b").is_double());
}

TEST(JsonWriter, FloatsAreShortestWithAFraction) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},       {1e16, "1e16"},
      {1e15, "1000000000000000.0"},             {1.5e-7, "1.5e-7"},   {0.0001, "0.0001"},
      {123456.789, "123456.789"},               {0.0, "0.0"},         {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},              {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.f64(c.value);
    EXPECT_EQ(w.str(), c.text);
  }
}

TEST(JsonWriter, NumbersBeyondADoublesRangeAreWrittenBackBeyondIt) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {R"({"n":1e400})", R"({"n":1e400})"},
      {R"({"n":-1e400,"m":1})", R"({"n":-1e400,"m":1})"},
      {R"({"n":1e309,"m":[2.5,{"k":-1e999}]})", R"({"n":1e400,"m":[2.5,{"k":-1e400}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Read as the pages' bridge reads a message: an infinity stands for the number.
    const boost::json::value v = boost::json::parse(c.text);
    EXPECT_EQ(to_compact_as_read(v), c.written);
    EXPECT_EQ(value_error(c.written), value_error(c.text));
    EXPECT_NE(value_error(c.written).find("number out of range"), std::string::npos);
    Reader walk(c.written);
    EXPECT_TRUE(walk.skip_value_unchecked() && walk.finish());
    // Pages and files are given null, as JSON.stringify writes it.
    EXPECT_EQ(to_compact(v).find("1e"), std::string::npos) << to_compact(v);
  }
}

TEST(JsonWriter, EscapesAndPrettyForm) {
  boost::json::value v = {{"s", "a\"b\\c\n\x01/\xc3\xa9"}, {"e", boost::json::array{}}, {"o", boost::json::object{}},
                          {"l", {1, 2}}};
  EXPECT_EQ(to_compact(v), "{\"s\":\"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\",\"e\":[],\"o\":{},\"l\":[1,2]}");
  EXPECT_EQ(to_pretty(v),
            "{\n  \"s\": \"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\",\n  \"e\": [],\n  \"o\": {},\n  \"l\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonWriter, WrittenValuesReadBackUnchanged) {
  const std::string text = R"({"z":[1,-2,3.25,1e-7,"x",null,true,{"k":{}}],"a":18446744073709551615})";
  Reader r(text);
  boost::json::value v;
  ASSERT_TRUE(r.read_value(v) && r.finish());
  EXPECT_EQ(to_compact(v), text);
  const std::string pretty = to_pretty(v);
  Reader again(pretty);
  boost::json::value w;
  ASSERT_TRUE(again.read_value(w) && again.finish());
  EXPECT_EQ(to_compact(w), text);
}

}  // namespace
}  // namespace ovrel::json
