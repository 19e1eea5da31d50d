/*
 * Checks the values parse_setting accepts, its exact refusal messages, and that parse_setting_list
 * fails on its first bad item. Inputs are written as JSON text, and the helper dereferences the
 * parse result, so each literal must be valid JSON.
 */
#include "daemon/setting_request.h"

#include <gtest/gtest.h>

#include "core/chat/session_loading.h"

namespace parley {
namespace {

Json parse(const char* text) {
  return *parse_json(text);
}

TEST(SettingRequest, ValuesThatRead) {
  auto level = [](int64_t v) { return Setting{Setting::Model{Ask{Ask::Intelligence{v, {}}}}}; };
  EXPECT_EQ(parse_setting("intelligence", parse("7")), level(7));
  EXPECT_EQ(parse_setting("model", parse("7")), level(7));
  // Negative whole numbers are accepted as levels too, since no range is checked when parsing.
  EXPECT_EQ(parse_setting("model", parse("-1")), level(-1));
  EXPECT_EQ(parse_setting("intelligence", parse(R"({"how":"model","model":"m"})")),
            (Setting{Setting::Model{Ask{Ask::Model{std::nullopt, "m", "", false}}}}));
  EXPECT_EQ(parse_setting("providers", parse("[]")), Setting{Setting::ActiveProviders{}});
  // Order and duplicates survive parsing.
  EXPECT_EQ(parse_setting("providers", parse(R"(["b","a","b"])")),
            (Setting{Setting::ActiveProviders{{"b", "a", "b"}}}));
  EXPECT_EQ(parse_setting("cwd", parse(R"("")")), Setting{Setting::Cwd{""}});
  EXPECT_EQ(parse_setting("system_prompt", parse(R"("p")")), Setting{Setting::SystemPrompt{"p"}});
  EXPECT_EQ(parse_setting("append_system_prompt", parse(R"("q")")),
            Setting{Setting::AppendSystemPrompt{"q"}});
  EXPECT_EQ(parse_setting("mcp", parse("true")), Setting{Setting::Mcp{true}});
  EXPECT_EQ(parse_setting("subagents", parse("false")), Setting{Setting::Subagents{false}});
  EXPECT_EQ(parse_setting("autoremove", parse("false")), Setting{Setting::Autoremove{false}});
  ContextRecovery defaults = default_recovery_texts();
  EXPECT_EQ(parse_setting("context_recovery", parse("{}")),
            Setting{Setting::ContextRecovery{defaults}});
  ContextRecovery l = defaults;
  l.limit_message = "L";
  // Only limit_message replaces its default, and the unknown key x is ignored.
  EXPECT_EQ(parse_setting("context_recovery", parse(R"({"limit_message":"L","x":1})")),
            Setting{Setting::ContextRecovery{l}});
}

TEST(SettingRequest, Refusals) {
  struct Case {
    const char* what;
    const char* value;
    std::string error;
  };
  // Names match exactly, so "Model" and " model" are unknown. A refused object is echoed by
  // dump_json with its keys sorted, so b and a come out as a then b.
  const Case cases[] = {
      {"Model", "1", "nothing called Model can be set"},
      {" model", "1", "nothing called  model can be set"},
      {"providers", R"("claude")", "that takes a list of names"},
      {"providers", R"(["a",1])", "that takes a list of names"},
      {"mcp", R"("true")", "that takes true or false"},
      {"autoremove", "1", "that takes true or false"},
      {"cwd", "null", "that takes text, not null"},
      {"system_prompt", "42", "that takes text, not 42"},
      {"append_system_prompt", "true", "that takes text, not true"},
      {"system_prompt", R"({"b":1,"a":2})", R"(that takes text, not {"a":2,"b":1})"},
      {"context_recovery", R"(["L"])", "context_recovery takes an object of recovery texts"},
      {"context_recovery", R"({"limit_message":null})",
       "context_recovery takes an object of recovery texts: invalid type: null, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    auto setting = parse_setting(c.what, parse(c.value));
    ASSERT_FALSE(setting.has_value()) << c.what << " " << c.value;
    EXPECT_EQ(setting.error(), c.error);
  }
  // 7.0 is not a whole number, so it reaches ask_from_value, and only the fixed prefix of that
  // message is checked.
  auto fraction = parse_setting("model", parse("7.0"));
  ASSERT_FALSE(fraction.has_value());
  EXPECT_TRUE(fraction.error().starts_with("model takes a number, a key, or a model: invalid type"))
      << fraction.error();
}

TEST(SettingRequest, ListsFailWhole) {
  // Converts the parsed JSON to the array type that parse_setting_list takes.
  auto items = [](const char* text) { return parse(text).get<Json::array_t>(); };
  auto two =
      parse_setting_list(items(R"([{"what":"mcp","value":true},{"what":"cwd","value":"/"}])"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  // Each list fails with the what refusal, even after a good first item. A non-object item and a
  // non-string what count as missing.
  for (const char* bad :
       {R"([{"what":"mcp","value":true},{"value":1}])", "[{}]", "[5]", R"([{"what":3}])"}) {
    auto list = parse_setting_list(items(bad));
    ASSERT_FALSE(list.has_value()) << bad;
    EXPECT_EQ(list.error(), "a setting needs a `what`");
  }
  // A missing value reaches cwd's parser as null.
  EXPECT_EQ(parse_setting_list(items(R"([{"what":"cwd"}])")).error(), "that takes text, not null");
}

}  // namespace
}  // namespace parley
