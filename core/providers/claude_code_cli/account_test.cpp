// The account of the provider "claude-code-cli": the usage report, and the account against
// the fake claude built into <build>/fakes.
#include "core/providers/claude_code_cli/account.h"

#include <gtest/gtest.h>

#include "core/providers/claude_code_cli/claude_test_support.h"

namespace parley {
namespace {

TEST(ClaudeAccount, UsageReports) {
  // Both windows null: the report for every case without usable rate limits.
  const char* empty = R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":null}})";
  // Each case pairs a raw answer (none for no answer) with its expected report. An error subtype,
  // a missing response and null rate_limits all give the empty report. Utilization is a percentage
  // (0.5 gives 0.005, 33.33333 is reported as 0.3333), a string utilization gives null, and a
  // reset that cannot be normalised ("soon") is passed through unchanged.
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
    // Every case is valid JSON, so the parse result is dereferenced without a check.
    if (answer) value = *parse_json(*answer);
    EXPECT_EQ(dump_json(claude_limits_from_answer(value)), report) << answer.value_or("none");
  }
}

// Runs against the fake claude, whose start and input are recorded and read back through logged().
class ClaudeAccountTest : public testing::FakeClaudeTest {};

TEST_F(ClaudeAccountTest, AuthStatusFromTheProgram) {
  ClaudeCodeAccount account;
  EXPECT_TRUE(account.installed());
  // With no overrides the fake reports a logged-in user.
  EXPECT_EQ(account.auth_status(), "authenticated");
  {
    // Within this block the fake prints loggedIn false, which exits normally and must still read
    // as logged out.
    testing::ScopedEnv out("FAKE_CLAUDE_AUTH", R"({"loggedIn": false, "authMethod": "none"})");
    EXPECT_EQ(account.auth_status(), "unauthenticated");
  }
  {
    // A non-zero exit alone makes the answer unauthenticated, whatever is printed.
    testing::ScopedEnv exit_code("FAKE_CLAUDE_AUTH_EXIT", "1");
    EXPECT_EQ(account.auth_status(), "unauthenticated");
  }
}

TEST_F(ClaudeAccountTest, UsageWindowsFromAShortLivedClaude) {
  ClaudeCodeAccount account;
  // A millisecond-sized resets_at gives the same reset as the seconds value in UsageReports, and
  // 12.5 becomes 0.125.
  testing::ScopedEnv usage("FAKE_CLAUDE_USAGE",
                           R"({"five_hour":{"utilization":12.5,"resets_at":1767225600000}})");
  EXPECT_EQ(
      dump_json(account.limits()),
      R"({"5h":{"reset":"2026-01-01T00:00:00.000Z","used":0.125},"7d":{"reset":null,"used":null}})");
  // The probe's request, as the fake read it.
  auto log = logged();
  // One start record and one input line: the probe writes a single request.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["argv"], (Json{"claude", "-p", "--output-format", "stream-json",
                                  "--input-format", "stream-json", "--verbose"}));
  // The probe uses the fixed request id "parley", since limits takes the first answer whatever its
  // id.
  EXPECT_EQ(
      log[1]["stdin"],
      R"({"request":{"subtype":"get_usage"},"request_id":"parley","type":"control_request"})");
}

TEST_F(ClaudeAccountTest, UsageWithoutAnAnswerIsEmpty) {
  ClaudeCodeAccount account;
  // A fake that answers the control request with an error gives the same report as no answer at
  // all.
  testing::ScopedEnv refuse("FAKE_CLAUDE_CONTROL", "error");
  EXPECT_EQ(dump_json(account.limits()), dump_json(empty_limits_report()));
}

}  // namespace
}  // namespace parley
