/*
 * Tests resolve_ask in two layers. Model asks and key building need no network. ResolveTest runs a
 * loopback registry whose reply each test sets, with a temporary home for the cache file and the
 * proxy variables cleared. The reply sits behind a mutex because the server's threads read it
 * while the test thread changes it. cached writes entries with a chosen age, so freshness can be
 * tested without waiting.
 */
#include "core/choose/resolve.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "core/choose/choose_cache.h"
#include "core/choose/registry.h"
#include "core/choose/test_http_server.h"
#include "core/shared/test_home.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using testing::http_response;
using testing::HttpRequest;
using testing::ScopedEnv;
using testing::TestHttpServer;

const std::vector<std::string> kNames = {"codex-app-server", "claude-code-cli"};
const Pick kCodex{"codex-app-server", "gpt-x", "", false};
const Pick kClaude{"claude-code-cli", "opus", "high", false};

Ask key_ask(std::string key) {
  return Ask{Ask::Key{std::move(key)}};
}
Ask model_ask(std::optional<std::string> provider, std::string model, std::string effort = "",
              bool fast = false) {
  return Ask{Ask::Model{std::move(provider), std::move(model), std::move(effort), fast}};
}

TEST(ResolveModelAsk, SettledLocally) {
  struct Case {
    Ask ask;
    std::vector<std::string> names;
    std::expected<Pick, std::string> result;
  };
  // Only the model is trimmed; the effort keeps its spaces. Repeats of one provider count as one,
  // and a provider name must match exactly, even an empty one.
  const std::vector<Case> cases = {
      {model_ask(std::nullopt, " "), {}, std::unexpected("no providers are available")},
      {key_ask("k"), {}, std::unexpected("no providers are available")},
      {model_ask(std::nullopt, " \u00a0\t"), kNames, std::unexpected("no model named")},
      {model_ask("codex-app-server", "  m ", " e ", true), kNames,
       Pick{"codex-app-server", "m", " e ", true}},
      {model_ask(std::nullopt, "m"),
       {"codex-app-server", "codex-app-server"},
       Pick{"codex-app-server", "m", "", false}},
      {model_ask(" codex-app-server", "m"), kNames,
       std::unexpected(" codex-app-server is not available")},
      {model_ask("", "m"), kNames, std::unexpected(" is not available")},
      {model_ask(std::nullopt, "m"), kNames,
       std::unexpected("say which provider runs it: more than one is available")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_ask(c.ask, c.names), c.result) << dump_json(ask_to_value(c.ask));
  }
}

TEST(ChooseCacheKey, ProviderSetAndPairs) {
  EXPECT_EQ(choose_cache_key(Ask{Ask::Intelligence{7, "swe"}}, kNames),
            "claude-code-cli+codex-app-server|intelligence=7|bench=swe");
  EXPECT_EQ(choose_cache_key(key_ask("review"), kNames),
            "claude-code-cli+codex-app-server|key=review");
  EXPECT_EQ(choose_cache_key(key_ask("a b|c"), {"x"}), "x|key=a b|c");  // nothing escaped
  EXPECT_EQ(choose_cache_key(key_ask(""), {"x"}), "x|key=");
  EXPECT_EQ(choose_cache_key(model_ask(std::nullopt, "m"), {"b", "a"}), "a+b");
  // Fifteen clamps to ten, so both levels share one entry.
  EXPECT_EQ(choose_cache_key(Ask{Ask::Intelligence{15, std::nullopt}}, {"x"}),
            choose_cache_key(Ask{Ask::Intelligence{10, std::nullopt}}, {"x"}));
}

TEST(QuotedNameList, BracketedQuotedNames) {
  EXPECT_EQ(quoted_name_list({"claude-code-cli", "codex-app-server"}),
            R"(["claude-code-cli", "codex-app-server"])");
  EXPECT_EQ(quoted_name_list({}), "[]");
  // Quotes and tabs inside names come out as backslash escapes.
  EXPECT_EQ(quoted_name_list({"a\"b", "\t"}), R"(["a\"b", "\t"])");
}

// A registry on the loopback that answers what the test says and counts its questions, and a
// fresh state directory for the cache.
class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest()
      : server_([this](const HttpRequest&) {
          std::lock_guard guard(reply_lock_);
          return reply_;
        }),
        registry_("PARLEY_REGISTRY", server_.url().c_str()) {
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      proxies_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }

  void answer(const Pick& pick) {
    std::lock_guard guard(reply_lock_);
    // Wraps the pick as {"pick": ...}, the shape ask_registry reads.
    reply_ = http_response(200, dump_json(Json{{"pick", pick_to_value(pick)}}));
  }
  void unreachable() {
    std::lock_guard guard(reply_lock_);
    // A 503 makes ask_registry return none while the server still counts the request.
    reply_ = http_response(503, "");
  }
  size_t asked() const { return server_.requests().size(); }
  Json entry(const std::string& key) { return load_choose_cache()[key]; }
  // Stores `pick` under `key` as answered `age` seconds ago, fresh for `ttl`.
  void cached(const std::string& key, const Pick& pick, double age, double ttl) {
    double now = wall_clock_seconds();
    // The clock function makes the entry look as if it was stored age seconds ago.
    store_pick(key, pick, ttl, [&] { return now - age; });
  }

  TempHome home_;
  std::mutex reply_lock_;  // the server's threads read the reply the test sets
  // Starts as a 503, so a test that never calls answer sees a failing registry.
  std::string reply_ = http_response(503, "");
  // Declared after reply_lock_ and reply_, so both exist before the server can run its handler.
  // registry_ follows because it needs the server's URL.
  TestHttpServer server_;
  ScopedEnv registry_;
  std::vector<std::unique_ptr<ScopedEnv>> proxies_;
  const std::string key_ = "claude-code-cli+codex-app-server|key=review";
};

TEST_F(ResolveTest, AFreshEntryServesWithoutTheRegistryOrAWrite) {
  answer(kClaude);
  // Ten seconds into an hour-long ttl: fresh.
  cached(key_, kCodex, 10, 3600);
  std::string before = testing::read_file(choose_cache_path());
  EXPECT_EQ(resolve_ask(key_ask("review"), kNames), kCodex);
  EXPECT_EQ(asked(), 0u);
  // Comparing the file's bytes shows that a fresh hit writes nothing.
  EXPECT_EQ(testing::read_file(choose_cache_path()), before);
}

TEST_F(ResolveTest, TheRegistryAnswersWhenNothingFreshIsCachedAndIsStored) {
  answer(kClaude);
  cached(key_, kCodex, 4000, 3600);  // stale: the registry comes first
  EXPECT_EQ(resolve_ask(key_ask("review"), kNames), kClaude);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(entry(key_)["ttl"], 3600.0);
  EXPECT_EQ(entry(key_)["pick"], pick_to_value(kClaude));
  EXPECT_EQ(resolve_ask(key_ask("review"), kNames), kClaude);  // now fresh in the cache
  EXPECT_EQ(asked(), 1u);
}

TEST_F(ResolveTest, AStaleEntryServesWhileTheRegistryIsOutOfReach) {
  unreachable();
  cached(key_, kCodex, 4000, 3600);
  EXPECT_EQ(resolve_ask(key_ask("review"), kNames), kCodex);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(entry(key_)["ttl"], 300.0);  // renewed for five minutes
  EXPECT_EQ(resolve_ask(key_ask("review"), kNames), kCodex);
  EXPECT_EQ(asked(), 1u);  // within those minutes, no question
}

TEST_F(ResolveTest, ARegistryAnswerForAnotherProviderIsRefused) {
  answer(Pick{"antigravity-cli", "g", "", false});
  EXPECT_EQ(resolve_ask(key_ask("review"), kNames).error(),
            "the registry answered with antigravity-cli, which is not available here");
  // A refused answer must not create the cache file.
  EXPECT_FALSE(std::filesystem::exists(choose_cache_path()));
}

TEST_F(ResolveTest, AHandEditedEntryForAnotherProvider) {
  cached(key_, Pick{"antigravity-cli", "g", "", false}, 0, 3600);
  answer(kClaude);
  EXPECT_EQ(resolve_ask(key_ask("review"), kNames), kClaude);  // set aside; the registry serves
  cached(key_, Pick{"antigravity-cli", "g", "", false}, 0, 3600);
  unreachable();
  // With the registry down, the stale lookup returns the same entry, and accept_pick refuses it
  // with the same message.
  EXPECT_EQ(resolve_ask(key_ask("review"), kNames).error(),
            "the registry answered with antigravity-cli, which is not available here");
}

TEST_F(ResolveTest, NothingAnywhere) {
  unreachable();
  EXPECT_EQ(
      resolve_ask(key_ask("review"), {"codex-app-server", "claude-code-cli", "codex-app-server"})
          .error(),
      "no answer for [\"claude-code-cli\", \"codex-app-server\"]: could not reach " +
          server_.url() + " and nothing is cached");
  // A port where nothing listens, so the message names this endpoint.
  ScopedEnv nowhere("PARLEY_REGISTRY", "http://127.0.0.1:1/choose.json");
  EXPECT_EQ(resolve_ask(Ask{Ask::Intelligence{3, std::nullopt}}, {"x"}).error(),
            "no answer for [\"x\"]: could not reach http://127.0.0.1:1/choose.json and nothing "
            "is cached");
}

TEST_F(ResolveTest, LevelsAboveTenShareTheEntryOfTen) {
  answer(kClaude);
  EXPECT_EQ(resolve_ask(Ask{Ask::Intelligence{10, "swe"}}, kNames), kClaude);
  EXPECT_EQ(resolve_ask(Ask{Ask::Intelligence{15, "swe"}}, kNames), kClaude);
  // Both asks cost one question: the second finds the entry the first stored under
  // intelligence=10.
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(server_.requests()[0].target,
            "/choose.json?providers=claude-code-cli%2Bcodex-app-server&intelligence=10&bench=swe");
}

TEST_F(ResolveTest, AnEmptyKeyIsAskedFor) {
  answer(kClaude);
  EXPECT_EQ(resolve_ask(key_ask(""), kNames), kClaude);
  // An empty key is still sent as "key=" and cached under a key ending in "key=".
  EXPECT_TRUE(server_.requests()[0].target.ends_with("&key="));
  EXPECT_TRUE(load_choose_cache().contains("claude-code-cli+codex-app-server|key="));
}

}  // namespace
}  // namespace parley
