// The Antigravity account: the usage report read from agy's `/usage` output, then the
// account's slots against the fake `agy`.
#include "core/providers/antigravity_cli/account.h"

#include <gtest/gtest.h>

#include "core/providers/auth_cache.h"
#include "core/providers/fake_agent.h"
#include "core/providers/test_recorder.h"

namespace parley {
namespace {

using testing::FakeAgent;

TEST(AntigravityAccount, UsedFractionRounding) {
  // Each pair is remaining, then the expected used value. 0.12345 gives 1 - 0.12345 = 0.87655, and
  // times 10000 that is 8765.5, which rounds to 8766 and so 0.8766. 0.123456789 gives 8765.43 and
  // so 0.8765. 1.5 and -0.2 are clamped before subtracting.
  const std::vector<std::pair<double, double>> cases = {
      {0.25, 0.75}, {0.12345, 0.8766}, {0.123456789, 0.8765}, {1.5, 0.0}, {-0.2, 1.0}, {0.9, 0.1},
      {0.0, 1.0},   {1.0, 0.0},
  };
  for (const auto& [remaining, used] : cases) {
    EXPECT_EQ(antigravity_used_fraction(remaining), used) << remaining;
  }
}

// Wraps a groups array, given as raw JSON text, in a command_result line, so each case states only
// the part it tests.
std::string usage_line(const std::string& groups) {
  return R"({"event":"command_result","command":{"data":{"groups":)" + groups + "}}}";
}

// The remaining value and reset time are pasted unquoted, so a case can pass a number, a quoted
// string or null just as agy's JSON would carry it.
std::string bucket(const char* window, const char* remaining, const char* reset = nullptr) {
  std::string out =
      std::string(R"({"window":")") + window + R"(","remaining_fraction":)" + remaining;
  if (reset) out += std::string(R"(,"reset_time":)") + reset;
  return out + "}";
}

TEST(AntigravityAccount, UsageReport) {
  struct Case {
    const char* name;
    std::string output;
    const char* report;
  };
  // The report when no bucket fills either window.
  const char* const kNulls = R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":null}})";
  const std::vector<Case> cases = {
      {"the largest weekly bucket wins, with its reset time",
       usage_line("[{\"buckets\":[" + bucket("weekly", "0.9", "1767225600") + "," +
                  bucket("5h", "0.25", "\"2026-01-02T03:04:05Z\"") + "]},{\"buckets\":[" +
                  bucket("weekly", "0.3", "1767312000") + "]}]"),
       R"({"5h":{"reset":"2026-01-02T03:04:05.000Z","used":0.75},
           "7d":{"reset":"2026-01-02T00:00:00.000Z","used":0.7}})"},
      {"in the reverse order too",
       usage_line("[{\"buckets\":[" + bucket("weekly", "0.3", "1767312000") + "," +
                  bucket("weekly", "0.9", "1767225600") + "]}]"),
       R"({"5h":{"reset":null,"used":null},"7d":{"reset":"2026-01-02T00:00:00.000Z","used":0.7}})"},
      {"of two equal buckets the first stays",
       usage_line("[{\"buckets\":[" + bucket("5h", "0.5", "1767225600") + "," +
                  bucket("5h", "0.5", "1767312000") + "]}]"),
       R"({"5h":{"reset":"2026-01-01T00:00:00.000Z","used":0.5},"7d":{"reset":null,"used":null}})"},
      {"a bucket without a reset time, or with one that gives none",
       usage_line("[{\"buckets\":[" + bucket("5h", "1") + "," + bucket("weekly", "0", "null") +
                  "]}]"),
       R"({"5h":{"reset":null,"used":0.0},"7d":{"reset":null,"used":1.0}})"},
      {"other windows, texts for numbers and odd groups are skipped",
       usage_line("[7,{\"buckets\":{}},{\"buckets\":[3," + bucket("daily", "0.1") + "," +
                  bucket("weekly", "\"0.2\"") + "," + bucket("5H", "0.2") + "]}]"),
       kNulls},
      {"only the first command_result counts, even when it has no groups",
       "not json\n{\"event\":\"progress\"}\n[1]\n" +
           std::string(R"({"event":"command_result","command":{"data":{}}})") + "\n" +
           usage_line("[{\"buckets\":[" + bucket("5h", "0.1") + "]}]"),
       kNulls},
      {"lines end at a line feed; a carriage return before it goes",
       "{\"event\":\"x\"}\r\n" + usage_line("[{\"buckets\":[" + bucket("5h", "0.4") + "]}]") + "\r",
       R"({"5h":{"reset":null,"used":0.6},"7d":{"reset":null,"used":null}})"},
      {"groups that are not an array", usage_line("{\"buckets\":[]}"), kNulls},
      {"nothing usable", "Sign in first", kNulls},
  };
  for (const Case& c : cases) {
    // The expected text is parsed before comparing, so its key order and line breaks do not
    // matter.
    EXPECT_EQ(antigravity_limits_from_output(c.output), *parse_json(c.report)) << c.name;
  }
}

TEST(AntigravityAccount, SlotsAgainstAgy) {
  FakeAgent agy("agy");
  AntigravityAccount account;
  EXPECT_TRUE(account.installed());
  // Under the default scenario the fake answers both commands, so both windows come back filled.
  EXPECT_EQ(account.auth_status(), "authenticated");
  Json filled = *parse_json(R"({"5h":{"reset":"2026-01-01T00:00:00.000Z","used":0.75},
                                "7d":{"reset":"2026-01-06T00:00:00.000Z","used":0.7}})");
  EXPECT_EQ(account.limits(), filled);
  agy.scenario("usage-fail");
  EXPECT_EQ(account.limits(), filled) << "the exit status is not looked at";
  agy.scenario("models-fail");
  EXPECT_EQ(account.auth_status(), "unauthenticated");
  // The last logged argv shows that auth_status asks only for `models`, with no other arguments.
  EXPECT_EQ(agy.logged("argv").back(), (Json{"models"}));
}

TEST(AntigravityAccount, LoginThroughTheUsageCommand) {
  FakeAgent agy("agy", "logged-out");
  AntigravityAccount account;
  EXPECT_EQ(account.auth_status(), "unauthenticated");
  // Under the logged-out scenario the login runs the usage command and returns the fake's login
  // URL.
  EXPECT_EQ(account.start_auth(), "https://fake-agy.test/auth?state=xyz");
  EXPECT_EQ(account.finish_auth("  good-code \n"), "authenticated");
  // The code reaches the fake with its surrounding spaces and line feed gone.
  EXPECT_EQ(agy.logged("code"), (std::vector<Json>{"good-code"}));
  // The first logged run is auth_status's `models`; the second is the login, which carries the
  // usage arguments.
  EXPECT_EQ(agy.logged("argv")[1], (Json{"-p", "/usage", "--output-format", "stream-json"}));
}

TEST(AntigravityAccount, WithoutAgyNothingFails) {
  FakeAgent agy("agy");
  ::unlink((agy.dir() + "/bin/agy").c_str());
  AntigravityAccount account;
  EXPECT_FALSE(account.installed());
  EXPECT_EQ(account.auth_status(), "unauthenticated");
  EXPECT_EQ(account.limits(), empty_limits_report());
}

// `agy models` that never ends counts as logged out at the limit. Sits through 60 s.
TEST(AntigravityAccount, AHangingStatusIsUnauthenticated) {
  FakeAgent agy("agy", "models-hang");
  AntigravityAccount account;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(account.auth_status(), "unauthenticated");
  // The call must have waited out the whole status limit rather than returning early.
  EXPECT_GE(std::chrono::steady_clock::now() - began, kAntigravityStatusTimeout);
  // Every agy that the fake logged a pid for must be gone, so a timed-out status check leaves no
  // process behind.
  for (const Json& pid : agy.logged("pid")) {
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid.get<int>()); }));
  }
}

}  // namespace
}  // namespace parley
