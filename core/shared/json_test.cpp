/*
 * Tests parse_json on single values, depth and duplicate keys, and json_same on number kinds and
 * key order. Tests dump_json against hand-written outputs and, on random values, against the
 * library's own compact writing.
 */
#include "core/shared/json.h"

#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(ParseJson, AcceptsOneValueWithSurroundingWhitespace) {
  auto v = parse_json(" \t{\"b\":1,\"a\":[true,null,1.5]}\r\n");
  ASSERT_TRUE(v) << v.error();
  // Keys come out in byte order, a before b, whatever order the input had.
  EXPECT_EQ(dump_json(*v), R"({"a":[true,null,1.5],"b":1})");
}

TEST(ParseJson, RefusesWhatIsNotOneValue) {
  // Empty and blank input, trailing text, a second value, a truncated array, a misspelled literal
  // and single quotes must each fail.
  for (const char* text : {"", "   ", "{\"a\":1} x", "{\"a\":1}{}", "[1,", "nul", "{'a':1}"}) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
}

TEST(ParseJson, RefusesNestingDeeperThanTheBound) {
  // Exactly kMaxJsonDepth nested arrays is the deepest input accepted.
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok));

  // Deep enough to overflow any recursive reader: must come back as an ordinary error.
  std::string deep(1'000'000, '[');
  auto v = parse_json(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("recursion limit"), std::string::npos) << v.error();
}

TEST(ParseJson, DuplicateKeysOnlyWhenAsked) {
  // Without the option a repeated key keeps its last value.
  auto last_wins = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(last_wins);
  EXPECT_EQ((*last_wins)["a"], 2);

  // The duplicate sits in a nested object and is still found; the next check shows that the same
  // key in different objects is allowed.
  auto refused = parse_json(R"({"x":{"a":1,"a":2}})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `a`");
  EXPECT_TRUE(parse_json(R"({"a":{"a":1},"b":{"a":2}})", {.reject_duplicate_keys = true}));
}

TEST(JsonSame, TellsIntegersFromFloats) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"-1", "18446744073709551615", false},
      {"1.0", "1.0", true},
      {R"({"a":[1]})", R"({"a":[1.0]})", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
      {"\"x\"", "\"x\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_same(*parse_json(c.a), *parse_json(c.b)), c.same) << c.a << " vs " << c.b;
  }
  // Signed and unsigned holders of one value are the same number.
  EXPECT_TRUE(json_same(Json(int64_t{5}), Json(uint64_t{5})));
}

TEST(DumpJson, EscapesMinimallyAndNeverThrows) {
  EXPECT_EQ(dump_json(Json("a\nb\t\x01/\xC3\xA9\"\\")), "\"a\\nb\\t\\u0001/\xC3\xA9\\\"\\\\\"");
  // An invalid byte is replaced rather than causing a throw.
  EXPECT_EQ(dump_json(Json(std::string("bad \xFF byte"))), "\"bad \xEF\xBF\xBD byte\"");
  // A float keeps its .0, so it reads back as a float.
  EXPECT_EQ(dump_json(Json(1.0)), "1.0");
  EXPECT_EQ(dump_json_pretty(*parse_json(R"({"b":{},"a":[1,2],"c":[]})")),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

// The writer is the library's compact form, byte for byte, on values made to hit every escape,
// every kind of number, invalid text and nesting.
TEST(DumpJson, WritesWhatTheLibraryWrites) {
  // Fixed seed, so a failure repeats on every run.
  std::mt19937 rng(20261215);
  const std::string pieces[] = {"a",
                                "\"",
                                "\\",
                                "/",
                                "\n",
                                "\r",
                                "\t",
                                "\b",
                                "\f",
                                std::string(1, '\0'),
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\xC3\xA9",
                                "\xE2\x80\xA8",
                                "\xF0\x9F\x98\x80",
                                "\xFF",
                                "\xC3",
                                "\xED\xA0\x80",
                                " ",
                                "key"};
  auto text = [&] {
    std::string out;
    // Zero to five pieces per text, so empty strings and empty keys occur too.
    for (int n = rng() % 6; n > 0; --n) out += pieces[rng() % std::size(pieces)];
    return out;
  };
  std::function<Json(int)> value = [&](int depth) -> Json {
    // Past depth 3 only the six scalar cases are drawn, which bounds the nesting.
    switch (rng() % (depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        // Signed values from about -2^44 up to 2^32, mostly negative.
        return static_cast<int64_t>(rng()) - static_cast<int64_t>(rng()) * 4096;
      case 3:
        // Unsigned values at the top of the range, beyond any signed integer.
        return std::numeric_limits<uint64_t>::max() - rng();
      case 4: {
        // Floats, including -0.0 and values with exponents, which stay on the library path.
        const double doubles[] = {0.0, -0.0, 1.5, 1e300, -2.5e-8, 0.1, 3.0};
        return doubles[rng() % std::size(doubles)];
      }
      case 5:
        return text();
      case 6: {
        Json array = Json::array();
        for (int n = rng() % 4; n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (int n = rng() % 4; n > 0; --n) object[text()] = value(depth + 1);
        return object;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    Json v = value(0);
    // Every generated value must match the library's compact output byte for byte.
    ASSERT_EQ(dump_json(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace parley
