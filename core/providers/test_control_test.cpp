/*
 * Checks the test-control operations against a registered provider "t". The test_models and
 * seed_test_choices checks read the choose cache back level by level and verify the rounding
 * spread, the ttl and that resolve_ask works without a registry. The scripted reply and failure
 * checks go through a runner's sink. The knob checks go through a runner's open, send and retune.
 */
#include "core/providers/test_control.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/choose/choose_cache.h"
#include "core/choose/resolve.h"
#include "core/providers/test_recorder.h"
#include "core/shared/test_home.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using testing::RecordingSink;

// Each test registers "t" and ends by forgetting every test provider, so knobs and state never
// carry over from one test to the next. home_ is constructed anew for every test.
class TestControlTest : public ::testing::Test {
 protected:
  void SetUp() override { register_test_providers({"t"}); }
  void TearDown() override { forget_all_test_providers(); }

  // The model the cache gives each level 0..10 for `names`.
  static std::vector<std::string> seeded_models(const std::vector<std::string>& names) {
    std::vector<std::string> models;
    for (int64_t level = 0; level <= 10; ++level) {
      auto pick =
          cached_pick(choose_cache_key(Ask{Ask::Intelligence{level, std::nullopt}}, names), true);
      // "-" marks a level with no cached pick, so a missing level shows up in the vector
      // comparison instead of failing on an empty optional.
      models.push_back(pick ? pick->model : "-");
    }
    return models;
  }

  TempHome home_;
};

TEST_F(TestControlTest, TestModelsAreElevenPicksInOrder) {
  auto picks = test_models("t");
  ASSERT_EQ(picks.size(), 11u);
  for (size_t i = 0; i < picks.size(); ++i) {
    EXPECT_EQ(picks[i], (Pick{"t", "t-model-" + std::to_string(i), "", false}));
  }
  EXPECT_EQ(make_pick("p", "m"), (Pick{"p", "m", "", false}));
}

TEST_F(TestControlTest, SeedingSpreadsThePicksOverTheLevels) {
  seed_test_choices({"t"}, test_models("t"));
  EXPECT_EQ(seeded_models({"t"}),
            (std::vector<std::string>{"t-model-10", "t-model-9", "t-model-8", "t-model-7",
                                      "t-model-6", "t-model-5", "t-model-4", "t-model-3",
                                      "t-model-2", "t-model-1", "t-model-0"}));
  const std::vector<std::string> two = {"a", "b"};
  seed_test_choices(two, {make_pick("a", "first"), make_pick("b", "second")});
  // With two picks, level 5 lands on x = 0.5, which rounds up to index 1. "second" therefore
  // serves six levels (0 to 5) and "first" serves five.
  EXPECT_EQ(seeded_models(two),
            (std::vector<std::string>{"second", "second", "second", "second", "second", "second",
                                      "first", "first", "first", "first", "first"}));
  const std::vector<std::string> four = {"c"};
  seed_test_choices(
      four, {make_pick("c", "0"), make_pick("c", "1"), make_pick("c", "2"), make_pick("c", "3")});
  EXPECT_EQ(seeded_models(four),
            (std::vector<std::string>{"3", "3", "2", "2", "2", "2", "1", "1", "1", "0", "0"}));
  const std::vector<std::string> one = {"d"};
  seed_test_choices(one, {make_pick("d", "only")});
  EXPECT_EQ(seeded_models(one), std::vector<std::string>(11, "only"));
  // The stored entry for names {"d"} at level 5 sits under this key and carries kSeededChoiceTtl.
  EXPECT_EQ(load_choose_cache()["d|intelligence=5"]["ttl"], 1e9);
}

TEST_F(TestControlTest, SeedingNothingWritesNothing) {
  seed_test_choices({"t"}, {});
  // The early return on an empty pick list means the cache file is never created.
  EXPECT_FALSE(std::filesystem::exists(choose_cache_path()));
}

TEST_F(TestControlTest, ASeededLevelResolvesWithoutTheRegistry) {
  // The registry variable now points at a local address where no answer is expected, so these
  // resolutions must come from the seeded cache alone.
  testing::ScopedEnv nowhere("PARLEY_REGISTRY", "http://127.0.0.1:1/choose.json");
  seed_test_choices({"t"}, test_models("t"));
  EXPECT_EQ(resolve_ask(Ask{Ask::Intelligence{10, std::nullopt}}, {"t"}),
            make_pick("t", "t-model-0"));
  // A level below 0 comes back with the level-0 pick, t-model-10.
  EXPECT_EQ(resolve_ask(Ask{Ask::Intelligence{-4, std::nullopt}}, {"t"}),
            make_pick("t", "t-model-10"));
}

TEST_F(TestControlTest, ScriptedRepliesAndFailures) {
  auto state = test_state_for("t");
  // No runner has installed a sink yet, so both scripted outputs are dropped in test_emit and none
  // of them show up in the sink made below.
  test_reply(*state, "nobody listens");  // no runner yet: dropped, nothing fails
  test_fail(*state, "", "", true);

  RecordingSink sink;
  RunnerOptions options;
  options.model = "m";
  auto runner = make_test_runner("t", "s", options, sink.sink());
  test_reply(*state, "scripted");
  // With an empty kind and message, this error gets the defaults. Because ends is false, no end
  // follows it, which is why the sink holds five events: text, end, error, error and end.
  test_fail(*state, "", "", false);
  test_fail(*state, "limit", "slow down", true);

  auto events = sink.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, "text");
  EXPECT_EQ(events[0].text, "scripted");
  EXPECT_EQ(events[1].type, "end");
  EXPECT_EQ(events[1].extra, (Json{{"stop", "complete"}}));
  EXPECT_EQ(events[2].type, "error");
  EXPECT_EQ(events[2].kind, "crash");
  EXPECT_EQ(events[2].error, "crash from t");
  EXPECT_FALSE(events[2].ok);
  EXPECT_EQ(events[3].kind, "limit");
  EXPECT_EQ(events[3].error, "slow down");
  EXPECT_EQ(events[4].type, "end");
  // A failure's closing end carries no extra, unlike the "stop" = "complete" end of a reply.
  EXPECT_TRUE(events[4].extra.empty());
  for (const Event& e : events) {
    EXPECT_EQ(e.provider, "t");
    EXPECT_EQ(e.model, "m");
  }
  // Scripted events go straight to the sink through test_emit and are never appended to sent.
  EXPECT_TRUE(test_sent(*state).empty());  // scripted output is not something it was sent
}

TEST_F(TestControlTest, KnobsAndInspection) {
  auto state = test_state_for("t");
  EXPECT_EQ(test_knobs(*state), TestKnobs{});
  TestKnobs knobs = test_knobs(*state);
  knobs.startable = false;
  set_test_knobs(*state, knobs);
  EXPECT_FALSE(test_knobs(*state).startable);

  RecordingSink sink;
  auto runner = make_test_runner("t", "s", {}, sink.sink());
  // open checks startable before it takes the state lock, so this failure leaves up false.
  EXPECT_EQ(runner->open("", {}).error(), "t would not start");
  EXPECT_FALSE(test_state_up(*state));

  knobs.startable = true;
  set_test_knobs(*state, knobs);
  // "native-1" is neither empty nor prefixed "gone-", so open takes it as the native id and marks
  // the state resumed.
  ASSERT_TRUE(runner->open("native-1", {}));
  ASSERT_TRUE(runner->send("a"));
  ASSERT_TRUE(runner->retune("m2", ""));
  EXPECT_TRUE(test_state_up(*state));
  EXPECT_TRUE(test_resumed(*state));
  // open reset the counter to 0, so the single accepted retune reads 1.
  EXPECT_EQ(test_retunes(*state), 1u);
  EXPECT_EQ(test_sent(*state), (std::vector<std::string>{"a"}));
  EXPECT_EQ(test_heard(*state), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace parley
