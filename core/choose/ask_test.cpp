/*
 * Table-driven tests of the Ask and Pick readers and writers. The first table gives inputs in
 * object and array form with the Ask each should yield. For object inputs it also gives the exact
 * text of ask_to_value and of append_ask_frame. Every case checks that the written value reads
 * back equal. The second table pairs malformed inputs with the exact first error each produces,
 * and the third covers Pick in both forms.
 */
#include "core/choose/ask.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

// Parses the test text and moves the Json into the reader, which takes it by value.
std::expected<Ask, std::string> ask_of(const char* text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return ask_from_value(std::move(*value));
}

// Writes into an empty string so the result is exactly one frame.
std::string frame_of(const Ask& ask) {
  std::string out;
  append_ask_frame(out, ask);
  return out;
}

TEST(Ask, ReadsAndWritesEachVariant) {
  struct Case {
    const char* input;
    Ask want;
    const char* value;  // ask_to_value, keys in byte order
    const char* frame;  // "how" first, declaration order
  } cases[] = {
      {R"({"how":"model","model":"m"})", Ask{Ask::Model{std::nullopt, "m", "", false}},
       R"({"effort":"","fast":false,"how":"model","model":"m"})",
       R"({"how":"model","model":"m","effort":"","fast":false})"},
      {R"({"how":"model","provider":"p","model":"m","effort":"high","fast":true})",
       Ask{Ask::Model{"p", "m", "high", true}},
       R"({"effort":"high","fast":true,"how":"model","model":"m","provider":"p"})",
       R"({"how":"model","provider":"p","model":"m","effort":"high","fast":true})"},
      {R"({"how":"intelligence","value":7,"bench":null})", Ask{Ask::Intelligence{7, {}}},
       R"({"how":"intelligence","value":7})", R"({"how":"intelligence","value":7})"},
      {R"({"how":"intelligence","value":7,"bench":""})", Ask{Ask::Intelligence{7, ""}},
       R"({"bench":"","how":"intelligence","value":7})",
       R"({"how":"intelligence","value":7,"bench":""})"},
      {R"({"value":7,"how":"intelligence","note":1})", Ask{Ask::Intelligence{7, {}}},
       R"({"how":"intelligence","value":7})", R"({"how":"intelligence","value":7})"},
      {R"({"how":"intelligence","value":-4})", Ask{Ask::Intelligence{-4, {}}},
       R"({"how":"intelligence","value":-4})", R"({"how":"intelligence","value":-4})"},
      {R"({"how":"key","key":" a\"b "})", Ask{Ask::Key{" a\"b "}},
       R"({"how":"key","key":" a\"b "})", R"({"how":"key","key":" a\"b "})"},
      {R"(["model",null,"m"])", Ask{Ask::Model{std::nullopt, "m", "", false}}, nullptr, nullptr},
      {R"(["model","p","m","e",true])", Ask{Ask::Model{"p", "m", "e", true}}, nullptr, nullptr},
      {R"(["intelligence",3])", Ask{Ask::Intelligence{3, {}}}, nullptr, nullptr},
      {R"(["intelligence",3,"b"])", Ask{Ask::Intelligence{3, "b"}}, nullptr, nullptr},
      {R"(["key","k"])", Ask{Ask::Key{"k"}}, nullptr, nullptr},
  };
  // Array-form cases carry no expected text and check only reading and the round trip.
  for (const auto& c : cases) {
    auto ask = ask_of(c.input);
    ASSERT_TRUE(ask) << c.input << ": " << ask.error();
    EXPECT_EQ(*ask, c.want) << c.input;
    // The expected value text has keys sorted; the expected frame has "how" first and the fields
    // in declaration order.
    if (c.value) {
      EXPECT_EQ(dump_json(ask_to_value(*ask)), c.value);
      EXPECT_EQ(frame_of(*ask), c.frame);
    }
    // What the writer wrote reads back as the same ask.
    EXPECT_EQ(ask_from_value(ask_to_value(*ask)).value(), c.want);
  }
}

// Array lengths in these messages count the elements after the tag: ["model","p"] reports 1 and
// ["key","a","b"] reports 2. 9223372036854775808 is one above the largest i64, so it is an invalid
// value, not an invalid type.
TEST(Ask, FirstProblemInTheReadersWords) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"value":7})", "missing field `how`"},
      {"[]", "missing field `how`"},
      {R"({"how":"Model","model":"m"})",
       "unknown variant `Model`, expected one of `key`, `intelligence`, `model`"},
      {R"({"how":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"([null])", "invalid type: null, expected variant identifier"},
      {R"("model")", "invalid type: string \"model\", expected internally tagged enum Ask"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Ask"},
      {R"({"how":"intelligence","value":7.5})", "invalid type: floating point `7.5`, expected i64"},
      {R"({"how":"intelligence","value":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"how":"intelligence","value":"7"})", "invalid type: string \"7\", expected i64"},
      {R"({"how":"intelligence"})", "missing field `value`"},
      {R"({"how":"key"})", "missing field `key`"},
      {R"({"how":"model","provider":"p"})", "missing field `model`"},
      {R"({"how":"model","model":"m","effort":null})", "invalid type: null, expected a string"},
      {R"({"how":"model","model":"m","fast":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"how":"model","provider":1,"model":2})", "invalid type: integer `2`, expected a string"},
      {R"({"how":"key","key":[1]})", "invalid type: sequence, expected a string"},
      {R"(["model"])", "invalid length 1, expected struct variant Ask::Model with 4 elements"},
      {R"(["model","p"])", "invalid length 1, expected struct variant Ask::Model with 4 elements"},
      {R"(["key"])", "invalid length 0, expected struct variant Ask::Key with 1 element"},
      {R"(["intelligence"])",
       "invalid length 0, expected struct variant Ask::Intelligence with 2 elements"},
      {R"(["key","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["intelligence",1,null,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["model",null,"m","",false,1])", "invalid length 5, expected 4 elements in sequence"},
  };
  // Only the first problem is reported, e.g. provider 1 passes unnoticed and model 2 is the field
  // named.
  for (const auto& c : cases) {
    auto ask = ask_of(c.input);
    ASSERT_FALSE(ask) << c.input;
    EXPECT_EQ(ask.error(), c.want) << c.input;
  }
}

// Pick's array form has no tag, so lengths count every element, and too many elements gives
// "expected fewer elements in array" rather than Ask's wording. Extra object keys are ignored, and
// a blank provider or model is kept as given.
TEST(Pick, ReadsObjectsAndArrays) {
  struct Case {
    const char* input;
    std::optional<Pick> want;
    const char* error;
  } cases[] = {
      {R"({"provider":"p","model":"m","extra":1})", Pick{"p", "m", "", false}, nullptr},
      {R"({"provider":"p","model":"m","effort":"low","fast":true})", Pick{"p", "m", "low", true},
       nullptr},
      {R"(["p","m","high",true])", Pick{"p", "m", "high", true}, nullptr},
      {R"(["p","m"])", Pick{"p", "m", "", false}, nullptr},
      {R"({"provider":" ","model":""})", Pick{" ", "", "", false}, nullptr},
      {R"({"model":"m"})", std::nullopt, "missing field `provider`"},
      {R"({"provider":"p"})", std::nullopt, "missing field `model`"},
      {R"({"provider":"p","model":"m","effort":null})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"provider":"p","model":"m","fast":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {"[]", std::nullopt, "invalid length 0, expected struct Pick with 4 elements"},
      {R"(["p"])", std::nullopt, "invalid length 1, expected struct Pick with 4 elements"},
      {R"(["p","m","e",false,1])", std::nullopt,
       "invalid length 5, expected fewer elements in array"},
      {R"("p")", std::nullopt, "invalid type: string \"p\", expected struct Pick"},
      {"null", std::nullopt, "invalid type: null, expected struct Pick"},
  };
  // Every input here is valid JSON, so the parse result is dereferenced directly.
  for (const auto& c : cases) {
    auto pick = pick_from_value(*parse_json(c.input));
    if (c.want) {
      ASSERT_TRUE(pick) << c.input << ": " << pick.error();
      EXPECT_EQ(*pick, *c.want) << c.input;
    } else {
      ASSERT_FALSE(pick) << c.input;
      EXPECT_EQ(pick.error(), c.error) << c.input;
    }
  }
  // Keys come out in byte order, and an empty effort and false fast are still written.
  EXPECT_EQ(dump_json(pick_to_value(Pick{"p", "m", "", false})),
            R"({"effort":"","fast":false,"model":"m","provider":"p"})");
}

}  // namespace
}  // namespace parley
