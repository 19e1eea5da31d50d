// `providers`, `dial`, `account` and `test` as a client sees them, against the built-in test
// providers. The test-provider tables are process-wide: every test starts by forgetting them.
#include "daemon/provider_ops.h"

#include <gtest/gtest.h>

#include "daemon/daemon_test_harness.h"

namespace parley {
namespace {

using testing::DaemonHarness;

// Each test gets its own daemon harness and client. The process-wide test-provider tables are
// cleared before and after, so no test sees another's providers.
class ProviderOps : public ::testing::Test {
 protected:
  void SetUp() override {
    client = daemon.connect();
    forget();
  }
  void TearDown() override { forget(); }
  void forget() { ASSERT_EQ(ask({{"op", "test"}, {"what", "forget_all"}})["result"], true); }

  // Stamps each request with the next id, starting from 1 in every test.
  Json ask(Json request) {
    request["id"] = next_id++;
    return client->request(std::move(request));
  }
  std::string error(Json request) { return ask(std::move(request)).value("error", "<none>"); }

  DaemonHarness daemon;
  std::unique_ptr<testing::TestClient> client;
  int64_t next_id = 1;
};

TEST_F(ProviderOps, InstallRegistersSeedsAndLists) {
  // A bare test request installs only the default provider named test.
  EXPECT_EQ(dump_json(ask({{"op", "test"}})["result"]), R"(["test"])");
  Json dial = ask({{"op", "dial"}, {"providers", {"test"}}});
  ASSERT_EQ(dial["ok"], true) << dump_json(dial);
  std::vector<std::string> levels;
  // Level keys come back as strings in sorted order, which puts "10" between "1" and "2".
  for (auto& [level, pick] : dial["result"].items()) levels.push_back(level);
  EXPECT_EQ(levels,
            (std::vector<std::string>{"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // With one default provider, level 10 resolves to test-model-0 and level 0 to test-model-10.
  EXPECT_EQ(dump_json(dial["result"]["10"]),
            R"({"effort":"","fast":false,"model":"test-model-0","provider":"test"})");
  EXPECT_EQ(dial["result"]["0"]["model"], "test-model-10");

  // Install answers in request order, b before a. installed lists every registered name sorted,
  // including test from the first install.
  EXPECT_EQ(dump_json(ask({{"op", "test"}, {"providers", {"b", "a"}}})["result"]), R"(["b","a"])");
  EXPECT_EQ(dump_json(ask({{"op", "test"}, {"what", "installed"}})["result"]),
            R"(["a","b","test"])");
  Json two = ask({{"op", "dial"}, {"providers", {"a", "b"}}});
  // With a and b each seeded with one <name>-model pick, level 10 resolves to b, while levels 5
  // and 0 resolve to a.
  EXPECT_EQ(two["result"]["10"]["model"], "b-model");
  EXPECT_EQ(two["result"]["5"]["model"], "a-model");
  EXPECT_EQ(two["result"]["0"]["model"], "a-model");
  // providers keeps only requested names that the probe reports, dropping zzz. Unlike dial, an
  // empty list here gives an empty result.
  Json providers = ask({{"op", "providers"}, {"providers", {"a", "zzz"}}});
  EXPECT_EQ(dump_json(providers["result"]), R"(["a"])");
  EXPECT_EQ(dump_json(ask({{"op", "providers"}, {"providers", Json::array()}})["result"]), "[]");
}

TEST_F(ProviderOps, InstallRefusesBadPicksAndRegistersNothing) {
  EXPECT_EQ(error({{"op", "test"}, {"providers", {"p"}}, {"value", {{"picks", "x"}}}}),
            "bad picks: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(
      error({{"op", "test"}, {"providers", {"p"}}, {"value", {{"picks", {{{"model", "m"}}}}}}}),
      "bad picks: missing field `provider`");
  // Both refused installs registered nothing, so installed is still empty.
  EXPECT_EQ(dump_json(ask({{"op", "test"}, {"what", "installed"}})["result"]), "[]");
  // rungs is accepted in place of picks, and its single pick then answers level 7 too.
  Json rungs = ask({{"op", "test"},
                    {"providers", {"r"}},
                    {"value", {{"rungs", {{{"provider", "r"}, {"model", "m"}}}}}}});
  EXPECT_EQ(rungs["ok"], true);
  EXPECT_EQ(ask({{"op", "dial"}, {"providers", {"r"}}})["result"]["7"]["model"], "m");
}

TEST_F(ProviderOps, ControlOfOneTestProvider) {
  // Missing-provider refusals come before the state lookup. state for t fails until prepare has
  // run.
  EXPECT_EQ(error({{"op", "test"}, {"what", "prepare"}}), "prepare needs a provider");
  EXPECT_EQ(error({{"op", "test"}, {"what", "status"}}), "that needs a provider");
  EXPECT_EQ(error({{"op", "test"}, {"what", "state"}, {"provider", "t"}}),
            "no test provider called t is running");
  EXPECT_EQ(ask({{"op", "test"}, {"what", "prepare"}, {"provider", "t"}})["result"], true);
  EXPECT_EQ(error({{"op", "test"}, {"what", "status"}, {"provider", "t"}}),
            "nothing called status to do to a test provider");
  // The non-boolean tunable is ignored, and the reply lists all four knobs by name.
  EXPECT_EQ(dump_json(ask({{"op", "test"},
                           {"what", "knobs"},
                           {"provider", "t"},
                           {"value", {{"defer", true}, {"tunable", "no"}}}})["result"]),
            R"({"autoreply":true,"defer":true,"startable":true,"tunable":true})");
  // A freshly prepared provider reports empty heard and sent lists, no resume, no retune and not
  // up.
  EXPECT_EQ(dump_json(ask({{"op", "test"}, {"what", "state"}, {"provider", "t"}})["result"]),
            R"({"heard":[],"resumed":false,"retuned":0,"sent":[],"up":false})");
  EXPECT_EQ(ask({{"op", "test"}, {"what", "reply"}, {"provider", "t"}, {"text", "x"}})["result"],
            true);
  EXPECT_EQ(ask({{"op", "test"}, {"what", "fail"}, {"provider", "t"}})["result"], true);
}

TEST_F(ProviderOps, AccountRefusalsAndAnswers) {
  EXPECT_EQ(error({{"op", "account"}}), "account needs a provider");
  EXPECT_EQ(error({{"op", "account"}, {"provider", "nobody"}}), "no provider nobody");
  ask({{"op", "test"}, {"providers", {"acct"}}});
  // The provider is checked before what, so an unknown what on an installed provider names the
  // what.
  EXPECT_EQ(error({{"op", "account"}, {"provider", "acct"}, {"what", "status"}}),
            "nothing called status to ask an account");
  // Without a what, the cached auth status comes back, and a test provider reports authenticated.
  EXPECT_EQ(ask({{"op", "account"}, {"provider", "acct"}})["result"], "authenticated");
  EXPECT_EQ(ask({{"op", "account"}, {"provider", "acct"}, {"what", "installed"}})["result"], true);
  EXPECT_EQ(ask({{"op", "account"}, {"provider", "acct"}, {"what", "forget"}})["result"], true);
  // Limits still succeed after forget, since the status looked up again is authenticated for a
  // test provider.
  Json limits = ask({{"op", "account"}, {"provider", "acct"}, {"what", "limits"}});
  ASSERT_EQ(limits["ok"], true);
  EXPECT_TRUE(limits["result"].contains("5h")) << dump_json(limits);
}

}  // namespace
}  // namespace parley
