// The argument helpers, the usage text and the setting conversions of the set command.
#include "cli/args.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/chat.h"
#include "cli/render.h"
#include "cli/run.h"
#include "cli/session_commands.h"

namespace parley {
namespace {

// The golden file is read in binary mode so line endings compare as stored; the non-empty
// assertion makes a missing or unreadable file fail here rather than as a text mismatch.
TEST(Usage, IsTheGoldenTextByteForByte) {
  std::ifstream golden(PARLEY_SOURCE_DIR "/tests/golden/usage.txt", std::ios::binary);
  std::stringstream text;
  text << golden.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(usage_text(), text.str());
}

TEST(Args, SessionArguments) {
  struct Case {
    Args args;
    // Holds either the session returned or the exact error, read as one or the other according to
    // ok.
    const char* result;  // the session, or the failure
    bool ok;
  };
  const Case cases[] = {
      {{"s"}, "s", true},
      {{""}, "", true},  // an empty argument is a session name, not an option
      {{"-v"}, "unknown option -v", false},
      {{"a", "-x", "-y"}, "unknown option -x", false},
      {{"a", "b"}, "status needs exactly one session", false},
      {{}, "status needs exactly one session", false},
  };
  // Every case runs under the command name "status", which the count error embeds.
  for (const auto& [args, result, ok] : cases) {
    auto session = expect_one_session("status", args);
    EXPECT_EQ(session.has_value(), ok);
    EXPECT_EQ(ok ? *session : session.error(), result);
  }
  // take_session_arg runs the same check, so only the command name in the message changes.
  EXPECT_EQ(take_session_arg("logs", {"s", "t"}).error(), "logs needs exactly one session");
  EXPECT_EQ(expect_no_args("sessions", {"x"}).error(), "sessions takes no arguments");
  EXPECT_TRUE(expect_no_args("sessions", {}));
}

TEST(Args, OptionValuesTakeTheFirstOccurrence) {
  // The value after the first --key begins with a dash and is still taken as the value; the second
  // --key and its value stay in the list.
  Args args{"a", "--key", "-dash", "b", "--key", "c"};
  auto key = option_value(args, "--key");
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "-dash");
  EXPECT_EQ(args, (Args{"a", "b", "--key", "c"}));
  Args none{"a"};
  // An absent option is success holding no value, and the list is left unchanged.
  EXPECT_FALSE(*option_value(none, "--key"));
  EXPECT_EQ(none, Args{"a"});
  // An option name with nothing after it fails.
  Args last{"a", "--since"};
  EXPECT_EQ(option_value(last, "--since").error(), "--since needs a value");
}

TEST(Args, SinceIsASignedWholeNumber) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> number;
  };
  // Both int64 bounds parse; one past the maximum fails, as do trailing text, a leading blank,
  // empty text and a lone sign.
  const Case cases[] = {
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [value, number] : cases) {
    // Each value is placed after the option, so the failure message must quote it back exactly.
    Args args{"--since", value};
    auto since = since_option(args, "--since");
    if (number) {
      ASSERT_TRUE(since) << value;
      EXPECT_EQ(**since, *number) << value;
    } else {
      ASSERT_FALSE(since) << value;
      EXPECT_EQ(since.error(), std::string("--since takes a whole number, not ") + value);
    }
  }
}

TEST(Args, OutputModes) {
  Args both{"--frames", "s", "--json"};
  // Naming both flags fails first, before the streaming check that would also reject --frames
  // here.
  EXPECT_EQ(output_mode_option(both, false).error(), "use either --json or --frames, not both");
  Args frames{"--frames"};
  EXPECT_EQ(output_mode_option(frames, false).error(),
            "--frames is only available on streaming commands");
  Args json{"s", "--json", "--json"};
  // With streams false, --json is still accepted; only --frames needs a streaming command.
  EXPECT_EQ(*output_mode_option(json, false), OutputMode::json);
  EXPECT_EQ(json, (Args{"s", "--json"}));  // a repeated option stays for a later check
  Args plain{"s"};
  // With no flag given, text is the result.
  EXPECT_EQ(*output_mode_option(plain, true), OutputMode::text);
}

TEST(Args, SplitProviders) {
  // The trailing U+3000 space is trimmed as well, and the blank middle piece is dropped.
  EXPECT_EQ(split_providers("  claude-code-cli , ,codex-app-server\u3000"),
            (std::vector<std::string>{"claude-code-cli", "codex-app-server"}));
  EXPECT_TRUE(split_providers("").empty());
  EXPECT_TRUE(split_providers(",,").empty());
}

TEST(AskOptions, TrimmedAndLowerCased) {
  // The key form is trimmed and lower-cased, while the model name, effort and provider are only
  // trimmed.
  EXPECT_EQ(ask_to_value(ask_key_option("  CoDe ")), (Json{{"how", "key"}, {"key", "code"}}));
  Ask model = ask_with_provider(ask_with_effort(ask_model_option(" opus "), " high "), " p ");
  EXPECT_EQ(ask_to_value(model), (Json{{"how", "model"},
                                       {"model", "opus"},
                                       {"effort", "high"},
                                       {"fast", false},
                                       {"provider", "p"}}));
  // Refinements leave other forms alone.
  EXPECT_EQ(ask_to_value(ask_with_bench(ask_key_option("x"), "b")),
            (Json{{"how", "key"}, {"key", "x"}}));
  // An intelligence level without a bench; ask_with_bench fills the bench for this form only.
  Ask level{Ask::Intelligence{3, std::nullopt}};
  EXPECT_EQ(ask_to_value(ask_with_bench(level, " swe ")),
            (Json{{"how", "intelligence"}, {"value", 3}, {"bench", "swe"}}));
  EXPECT_EQ(display_ask(ask_with_bench(level, "swe")), "3 on swe");
  Ask fast = ask_with_effort(ask_model_option("m"), "low");
  // fast has no refinement helper, so the test sets it on the Model alternative directly.
  std::get<Ask::Model>(fast.how).fast = true;
  EXPECT_EQ(display_ask(fast), "m low fast");
  EXPECT_EQ(display_ask(ask_model_option("m")), "m");
  EXPECT_EQ(display_ask(ask_key_option("code")), "code");
}

TEST(SetCommand, ValuesByTheSettingName) {
  struct Case {
    const char* setting;
    const char* text;
    const char* sent;
    const char* value;  // JSON, or the failure when `sent` is empty
  };
  // The key setting is sent as model, and a number turns into the intelligence form. Rows with an
  // empty sent expect a failure whose message starts with value, so the broken-JSON row ignores
  // the parser detail after the colon.
  const Case cases[] = {
      {"model", "code", "model", R"({"how":"key","key":"code"})"},
      {"key", "CoDe", "model", R"({"how":"key","key":"code"})"},
      {"intelligence", "7", "model", R"({"how":"intelligence","value":7})"},
      {"model", "+3", "model", R"({"how":"intelligence","value":3})"},
      {"model", "11", "", "intelligence must be between 0 and 10"},
      {"intelligence", "high", "", "intelligence takes a number"},
      {"model", R"( {"how":"model","model":"m"} )", "model", R"({"how":"model","model":"m"})"},
      {"model", "{broken", "", "model takes a word, a number, or json: "},
      {"providers", "a, b", "providers", R"(["a","b"])"},
      {"providers", R"(["x"])", "providers", R"(["x"])"},
      {"mcp", "True", "", "mcp takes true or false"},
      {"subagents", "false", "subagents", "false"},
      {"system_prompt", "be brief", "system_prompt", R"("be brief")"},
      {"system_prompt", "42", "system_prompt", "42"},
  };
  for (const auto& [setting, text, sent, value] : cases) {
    auto converted = setting_value(setting, text);
    // sent points at its first character, so an empty string marks an expected failure.
    if (*sent) {
      ASSERT_TRUE(converted) << setting << " " << text << ": " << converted.error();
      EXPECT_EQ(converted->first, sent);
      EXPECT_EQ(converted->second, *parse_json_value(value)) << setting << " " << text;
    } else {
      ASSERT_FALSE(converted) << setting << " " << text;
      // rfind at position 0 checks that the error begins with the expected text.
      EXPECT_EQ(converted.error().rfind(value, 0), 0u) << converted.error();
    }
  }
}

}  // namespace
}  // namespace parley
