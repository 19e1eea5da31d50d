// The Codex account against the fake app-server: the login status through the credentials
// link, the login and its completion, and the rate-limit windows from a read or an announcement.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/providers/codex_app_server/account.h"
#include "core/providers/codex_app_server/codex_test_support.h"

namespace parley {
namespace {

using testing::CodexTest;

// A source that does not parse fails the test and yields a null Json, so the remaining cases still
// run.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

TEST(CodexLimits, Windows) {
  struct Case {
    const char* name;
    const char* source;
    const char* report;
  };
  // In "rounding to four places", 12.345 percent is 0.12345 and comes out as 0.1235; 37 percent is
  // 0.37.
  const std::vector<Case> cases = {
      {"both windows",
       R"({"rateLimits":{"primary":{"usedPercent":50,"windowDurationMins":300},)"
       R"("secondary":{"usedPercent":10,"windowDurationMins":10080,"resetsAt":1767225600}}})",
       R"({"5h":{"reset":null,"used":0.5},"7d":{"reset":"2026-01-01T00:00:00.000Z","used":0.1}})"},
      {"rounding to four places",
       R"({"rateLimits":{"primary":{"usedPercent":12.345,"windowDurationMins":300},)"
       R"("secondary":{"usedPercent":37,"windowDurationMins":10080}}})",
       R"({"5h":{"reset":null,"used":0.1235},"7d":{"reset":null,"used":0.37}})"},
      {"other lengths are ignored",
       R"({"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":60},)"
       R"("secondary":{"usedPercent":5,"windowDurationMins":300.0}}})",
       R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":null}})"},
      {"a length that is text",
       R"({"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":"300"}}})",
       R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":null}})"},
      {"a week from another limit",
       R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":300}},)"
       R"("rateLimitsByLimitId":{"b":{"secondary":{"usedPercent":70,"windowDurationMins":10080}},)"
       R"("a":{"secondary":{"usedPercent":60,"windowDurationMins":10080}}}})",
       R"({"5h":{"reset":null,"used":0.01},"7d":{"reset":null,"used":0.6}})"},
      {"the first usage wins",
       R"({"rateLimits":{"secondary":{"usedPercent":20,"windowDurationMins":10080}},)"
       R"("rateLimitsByLimitId":{"a":{"secondary":{"usedPercent":60,"windowDurationMins":10080}}}})",
       R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":0.2}})"},
      {"a window without usage can be replaced",
       R"({"rateLimits":{"primary":{"windowDurationMins":300,"resetsAt":"2026-01-31T12:00:00Z"}},)"
       R"("rateLimitsByLimitId":{"a":{"primary":{"usedPercent":"9","windowDurationMins":300}},)"
       R"("b":{"primary":{"usedPercent":9,"windowDurationMins":300}}}})",
       R"({"5h":{"reset":null,"used":0.09},"7d":{"reset":null,"used":null}})"},
      {"null windows", R"({"rateLimits":{"primary":null,"secondary":null}})",
       R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":null}})"},
      {"not an object", R"("nothing")",
       R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":null}})"},
  };
  // The dumped text is compared, so key order and number formatting must match as well; the case
  // name marks which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(dump_json(codex_limits_report(parse(c.source))), c.report) << c.name;
  }
}

TEST_F(CodexTest, AccountWithoutCodex) {
  // With no `codex` on the path nothing can start, so every question falls back to its own answer;
  // `finish_auth` finds no live app-server and so does not wait at all.
  testing::ScopedEnv path("PATH", "/nonexistent");
  CodexAccount codex;
  EXPECT_EQ(codex.name(), "codex-app-server");
  EXPECT_EQ(codex.program(), "codex");
  EXPECT_FALSE(codex.installed());
  EXPECT_EQ(codex.auth_status(), "unauthenticated");
  EXPECT_EQ(codex.start_auth(), "codex is not installed, or would not start");
  EXPECT_EQ(codex.finish_auth("code"), "unauthenticated");
  EXPECT_EQ(codex.limits(), "unauthenticated");
}

TEST_F(CodexTest, StatusFollowsTheCredentialsLink) {
  CodexAccount codex;
  EXPECT_TRUE(codex.installed());
  EXPECT_EQ(codex.auth_status(), "unauthenticated");
  EXPECT_EQ(starts(), 1u) << "the default app-server, started for the question";
  // Only the credentials file changes, yet the status flips while the same app-server is still in
  // use.
  testing::write_file(agent_ / "home/.codex/auth.json", R"({"OPENAI_API_KEY":"sk-dummy"})");
  EXPECT_EQ(codex.auth_status(), "authenticated");
  EXPECT_EQ(starts(), 1u) << "and reused";
  EXPECT_EQ(requests("account/read").back()["params"], Json::object());
}

TEST_F(CodexTest, LoginRoad) {
  CodexAccount codex;
  EXPECT_EQ(codex.start_auth(), "codex could not start a login");
  // The default fake refuses the login; every app-server is stopped so that the next one is
  // started under the "login" scenario.
  stop_every_app_server();

  scenario("login");
  auto app = shared_app_server();
  ASSERT_TRUE(app);
  {
    // A completion from an earlier login does not count for the next one.
    std::unique_lock lock(app->latest->lock);
    // A completion left over from an earlier login, which `start_auth` must erase before it asks.
    app->latest->entries["account/login/completed"] = Json::object();
  }
  EXPECT_EQ(codex.start_auth(), "https://auth.example.test/authorize?x=1");
  EXPECT_EQ(requests("account/login/start").back()["params"], parse(R"({"type":"chatgpt"})"));
  EXPECT_FALSE(latest_notification(*app->latest, "account/login/completed"));
  // Waits until the fake reports completion, then the status is asked anew.
  EXPECT_EQ(codex.finish_auth("ignored"), "authenticated");
  EXPECT_TRUE(latest_notification(*app->latest, "account/login/completed"));
  // The completion stays among the latest notifications, so a second call finds it on its first
  // look.
  EXPECT_EQ(codex.finish_auth(""), "authenticated") << "already complete: no wait";
}

TEST_F(CodexTest, LimitsFromAReadOrAnAnnouncement) {
  CodexAccount codex;
  EXPECT_EQ(dump_json(codex.limits()), dump_json(empty_limits_report())) << "the read is refused";
  stop_every_app_server();

  scenario("limits-read");
  EXPECT_EQ(
      dump_json(codex.limits()),
      R"({"5h":{"reset":"2026-01-31T12:00:00.000Z","used":0.1235},"7d":{"reset":null,"used":0.8}})");
  stop_every_app_server();

  scenario("limits-notify,limits-read");
  auto app = shared_app_server();
  // The announcement arrives by itself; the wait makes sure it is there before `limits` is asked.
  ASSERT_TRUE(testing::eventually(
      [&] { return latest_notification(*app->latest, "account/rateLimits/updated").has_value(); }));
  size_t reads = requests("account/rateLimits/read").size();
  EXPECT_EQ(
      dump_json(codex.limits()),
      R"({"5h":{"reset":null,"used":0.5},"7d":{"reset":"2026-01-01T00:00:00.000Z","used":0.1}})");
  // No "account/rateLimits/read" was sent after the announcement arrived.
  EXPECT_EQ(requests("account/rateLimits/read").size(), reads) << "announced: nothing asked";
}

}  // namespace
}  // namespace parley
