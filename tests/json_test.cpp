/*
 * Pins down which texts the JSON parsers refuse, how strictly the typed readers convert, and what
 * the writers emit. Refusal cases run through both json::parse and json::parse_ordered, since the
 * two must agree on what is valid; exact error texts are checked through json::parse. Failures
 * come back as results holding an error string, and the readers work on values that have already
 * been parsed.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

using namespace vellamor;

TEST(JsonParse, RefusesWhatALenientReaderAccepts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {"  {\"a\":1}\n\t ", true},
      {R"({"a":1,"a":2})", false},           // duplicate key
      {R"({"o":{"a":1,"a":1}})", false},     // duplicate in a nested object
      {R"([{"a":1},{"a":2}])", true},        // same key in sibling objects
      {R"({"a":{"b":1},"b":2})", true},      // same key at different depths
      {R"({"a":1} x)", false},               // trailing text
      {R"({"a":1}{})", false},               // a second value
      {R"({"a":1,})", false},                // trailing comma
      {"/* c */ {}", false},                 // comments
      {"", false},
      {"\"\xff\"", false},                   // invalid UTF-8 in a string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(json::parse_ordered(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(json::parse(R"({"k":1,"k":2})").error(), "duplicate key \"k\"");
}

TEST(JsonParse, NestingIsLimitedTo256Levels) {
  auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  // objects(2) gives {"a":{"a":1}}. The innermost 1 adds no level, so objects(256) still sits
  // exactly on the limit.
  auto objects = [](std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(levels, '}');
  };
  // Arrays and objects draw on one shared count: an array around 255 objects makes 256 levels and
  // passes, around 256 it makes 257 and fails.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(256, '[', ']'), true},
      {nested(257, '[', ']'), false},
      {objects(256), true},
      {objects(257), false},
      {"[" + objects(255) + "]", true},
      {"[" + objects(256) + "]", false},
  };
  for (const auto& c : cases) {
    // The length identifies the failing row without printing the whole text; each row has a
    // different one, such as 512 and 514 for the first two.
    EXPECT_EQ(json::parse(c.text).has_value(), c.ok) << c.text.size();
    EXPECT_EQ(json::parse_ordered(c.text).has_value(), c.ok) << c.text.size();
  }
  EXPECT_EQ(json::parse(nested(257, '[', ']')).error(), "nested deeper than 256 levels");

  // Deep enough that any recursion over the levels would overflow a thread's stack of 2 MiB.
  const std::string deep = nested(1000000, '[', ']');
  std::string error;
  // The parsed result also dies inside the lambda, so its cleanup has to fit the small stack too.
  // The error is copied out by reference and read only after the join.
  ASSERT_TRUE(run_on_thread_and_join(2 << 20, [&] {
    auto parsed = json::parse(deep);
    error = parsed ? "" : parsed.error();
  }));
  EXPECT_EQ(error, "nested deeper than 256 levels");
}

TEST(JsonParse, TextHoldingANulByteIsRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the full length. As a plain C string, the first text would end at its NUL
  // and pass as {}.
  for (const std::string& text : {"{}\0garbage"s, "1\0"s, "\0{}"s, "{\"a\":\"x\0y\"}"s, "[1,\0 2]"s}) {
    EXPECT_FALSE(json::parse(text)) << text.size();
    EXPECT_FALSE(json::parse_ordered(text)) << text.size();
  }
  // Escaped, a NUL is an ordinary character of a string.
  EXPECT_EQ(json::parse(R"({"a":"x\u0000y"})").value()["a"].get<std::string>(), "x\0y"s);
}

TEST(JsonRead, IntegersAreStrict) {
  // "over" is 2^64, one more than 64 unsigned bits can hold. The parse still succeeds; it is the
  // integer reader that refuses it.
  auto v = json::parse(R"({"i":42,"neg":-3,"frac":1.5,"whole_float":1.0,"exp":1e3,"big":4294967296,
                         "huge":18446744073709551615,"over":18446744073709551616,"s":"7","b":true})")
               .value();
  EXPECT_EQ(json::as_u32(v["i"]).value(), 42u);
  EXPECT_EQ(json::as_i32(v["neg"]).value(), -3);
  EXPECT_FALSE(json::as_u32(v["neg"]));
  EXPECT_FALSE(json::as_u64(v["neg"]));
  EXPECT_FALSE(json::as_i64(v["frac"]));
  // The spelling decides, not the value: 1.0 and 1e3 are whole numbers but are refused as
  // integers.
  EXPECT_FALSE(json::as_i64(v["whole_float"]));
  EXPECT_FALSE(json::as_u32(v["exp"]));
  EXPECT_FALSE(json::as_u32(v["big"]));
  EXPECT_EQ(json::as_u64(v["big"]).value(), 4294967296u);
  EXPECT_EQ(json::as_u64(v["huge"]).value(), 18446744073709551615u);
  EXPECT_FALSE(json::as_i64(v["huge"]));
  EXPECT_FALSE(json::as_u64(v["over"]));
  EXPECT_FALSE(json::as_i32(v["s"]));
  EXPECT_FALSE(json::as_string(v["i"]));
  EXPECT_TRUE(json::as_bool(v["b"]).value());
  EXPECT_EQ(json::as_f64(v["frac"]).value(), 1.5);
}

TEST(JsonRead, MemberHelpers) {
  auto v = json::parse(R"({"name":"x","n":null,"count":"3"})").value();
  EXPECT_EQ(json::required_member<std::string>(v, "name", json::as_string<json::Sorted>).value(), "x");
  EXPECT_EQ(json::required_member<std::string>(v, "gone", json::as_string<json::Sorted>).error(), "gone: missing");
  // Null and absent both count as success with an empty optional; a present value of the wrong
  // type is an error.
  EXPECT_FALSE(json::optional_member<std::string>(v, "n", json::as_string<json::Sorted>).value().has_value());
  EXPECT_FALSE(json::optional_member<std::string>(v, "absent", json::as_string<json::Sorted>).value().has_value());
  auto bad = json::optional_member<std::uint32_t>(v, "count", json::as_u32<json::Sorted>);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(bad.error().rfind("count: ", 0), 0u);
  EXPECT_EQ(json::member(json::Sorted::array(), "x"), nullptr);
}

TEST(JsonWrite, SortedAndDeclaredOrder) {
  json::Sorted s;
  s["zeta"] = 1;
  s["Alpha"] = "a";
  s["alpha"] = true;
  EXPECT_EQ(json::dump(s), R"({"Alpha":"a","alpha":true,"zeta":1})");  // byte order

  json::Ordered o;
  o["zeta"] = 1;
  o["alpha"] = "ü\"\n\x01";
  EXPECT_EQ(json::dump(o), "{\"zeta\":1,\"alpha\":\"ü\\\"\\n\\u0001\"}");

  json::Ordered p;
  p["list"] = json::Ordered::array({"a", "b"});
  p["empty"] = json::Ordered::array();
  EXPECT_EQ(json::dump_pretty(p), "{\n  \"list\": [\n    \"a\",\n    \"b\"\n  ],\n  \"empty\": []\n}");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape. The bad byte comes out as U+FFFD, bytes EF BF BD.
  json::Sorted s = std::string("a\xff" "b");
  EXPECT_EQ(json::dump(s), "\"a\xEF\xBF\xBD" "b\"");
}
