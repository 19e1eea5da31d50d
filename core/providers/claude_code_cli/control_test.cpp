// Control request lines, the recognition of their answers, the usage report, and the account
// against the fake claude built into <build>/fakes.
#include "core/providers/claude_code_cli/control.h"

#include <gtest/gtest.h>

#include "core/providers/claude_code_cli/claude_test_support.h"

namespace parley {
namespace {

TEST(ClaudeControl, RequestLines) {
  EXPECT_EQ(
      control_request_line("interrupt", "parley-interrupt", Json::object()),
      R"({"request":{"subtype":"interrupt"},"request_id":"parley-interrupt","type":"control_request"})");
  EXPECT_EQ(
      control_request_line("set_model", "parley-set_model-1", Json{{"model", "m"}}),
      R"({"request":{"model":"m","subtype":"set_model"},"request_id":"parley-set_model-1","type":"control_request"})");
  // A params member named "subtype" wins; params that are no object add nothing.
  EXPECT_EQ(control_request_line("a", "i", Json{{"subtype", "b"}, {"z", Json::array()}}),
            R"({"request":{"subtype":"b","z":[]},"request_id":"i","type":"control_request"})");
  EXPECT_EQ(control_request_line("a", "i", Json::array({1})),
            R"({"request":{"subtype":"a"},"request_id":"i","type":"control_request"})");
}

TEST(ClaudeControl, ResponsesRecognised) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"type":"control_response","response":{"request_id":"r","subtype":"success"}})", "r"},
      {R"( {"response":{"request_id":"r2"},"type":"control_response"} )", "r2"},
      {R"({"type":"control_response","response":{"request_id":7}})", std::nullopt},
      {R"({"type":"control_response"})", std::nullopt},
      {R"({"type":"control_response","response":"x"})", std::nullopt},
      {R"({"type":"result","note":"control_response"})", std::nullopt},
      {R"({"type":"result","note":"\"control_response\""})", std::nullopt},
      {R"({"type":"control_response",)", std::nullopt},
      {R"({"type":"control_request","request":{"request_id":"r"}})", std::nullopt},
  };
  for (const auto& [line, id] : cases) {
    auto got = parse_control_response(line);
    ASSERT_EQ(got.has_value(), id.has_value()) << line;
    if (!got) continue;
    EXPECT_EQ(got->first, *id);
    EXPECT_EQ(got->second["request_id"], *id);
  }
}

TEST(ClaudeControl, UsageReports) {
  const char* empty = R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":null}})";
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, empty},
      {R"({"subtype":"error","response":{"rate_limits":{"five_hour":{"utilization":5}}}})", empty},
      {R"({"subtype":"success"})", empty},
      {R"({"subtype":"success","response":{"rate_limits":null}})", empty},
      {R"({"subtype":"success","response":{"rate_limits":{"five_hour":{"utilization":37,"resets_at":1767225600}}}})",
       R"({"5h":{"reset":"2026-01-01T00:00:00.000Z","used":0.37},"7d":{"reset":null,"used":null}})"},
      {R"({"subtype":"success","response":{"rate_limits":{"five_hour":{},"seven_day":{"utilization":100,"resets_at":"2026-02-01T10:00:00+01:00"}}}})",
       R"({"5h":{"reset":null,"used":null},"7d":{"reset":"2026-02-01T09:00:00.000Z","used":1.0}})"},
      {R"({"subtype":"success","response":{"rate_limits":{"five_hour":{"utilization":0.5,"resets_at":"soon"},"seven_day":{"utilization":"9"}}}})",
       R"({"5h":{"reset":"soon","used":0.005},"7d":{"reset":null,"used":null}})"},
      {R"({"subtype":"success","response":{"rate_limits":{"five_hour":{"utilization":33.33333}}}})",
       R"({"5h":{"reset":null,"used":0.3333},"7d":{"reset":null,"used":null}})"},
  };
  for (const auto& [answer, report] : cases) {
    std::optional<Json> value;
    if (answer) value = *parse_json(*answer);
    EXPECT_EQ(dump_json(claude_limits_from_answer(value)), report) << answer.value_or("none");
  }
}

class ClaudeAccountTest : public testing::FakeClaudeTest {};

TEST_F(ClaudeAccountTest, AuthStatusFromTheProgram) {
  ClaudeCodeAccount account;
  EXPECT_TRUE(account.installed());
  EXPECT_EQ(account.auth_status(), "authenticated");
  {
    testing::ScopedEnv out("FAKE_CLAUDE_AUTH", R"({"loggedIn": false, "authMethod": "none"})");
    EXPECT_EQ(account.auth_status(), "unauthenticated");
  }
  {
    testing::ScopedEnv exit_code("FAKE_CLAUDE_AUTH_EXIT", "1");
    EXPECT_EQ(account.auth_status(), "unauthenticated");
  }
}

TEST_F(ClaudeAccountTest, UsageWindowsFromAShortLivedClaude) {
  ClaudeCodeAccount account;
  testing::ScopedEnv usage("FAKE_CLAUDE_USAGE",
                           R"({"five_hour":{"utilization":12.5,"resets_at":1767225600000}})");
  EXPECT_EQ(
      dump_json(account.limits()),
      R"({"5h":{"reset":"2026-01-01T00:00:00.000Z","used":0.125},"7d":{"reset":null,"used":null}})");
  // The probe's request, as the fake read it.
  auto log = logged();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["argv"], (Json{"claude", "-p", "--output-format", "stream-json",
                                  "--input-format", "stream-json", "--verbose"}));
  EXPECT_EQ(
      log[1]["stdin"],
      R"({"request":{"subtype":"get_usage"},"request_id":"parley","type":"control_request"})");
}

TEST_F(ClaudeAccountTest, UsageWithoutAnAnswerIsEmpty) {
  ClaudeCodeAccount account;
  testing::ScopedEnv refuse("FAKE_CLAUDE_CONTROL", "error");
  EXPECT_EQ(dump_json(account.limits()), dump_json(empty_limits_report()));
}

}  // namespace
}  // namespace parley
