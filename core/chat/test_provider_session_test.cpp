// The engine with the built-in test provider and model choice from the choice cache, as the
// daemon runs it: no scripted runner and no stand-in resolver.
#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/providers/test_control.h"
#include "core/providers/test_provider.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

// Registers the test providers afresh (their states are process-wide) and seeds the choices
// every failover pass resolves to: the first name that is still usable.
void register_providers(const std::vector<std::string>& names) {
  forget_all_test_providers();
  register_test_providers(names);
  // For each i, the suffix starting at names[i] is seeded with names[i]'s models. For
  // {"tp-a","tp-b"}, the list {tp-a,tp-b} resolves to tp-a and the list {tp-b} resolves to tp-b.
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> usable(names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
    seed_test_choices(usable, test_models(names[i]));
  }
}

// Passes no scripted providers and default EngineKnobs, so the session runs on the registered test
// providers; `providers` gives the order that failover follows.
LiveSession open_real(const std::string& id, const std::vector<std::string>& providers) {
  ScriptedProviders none;
  return open_session(id, none, {.providers = providers, .knobs = EngineKnobs{}});
}

TEST(WithTheTestProvider, AMessageIsAnsweredAndLogged) {
  TempHome home;
  register_providers({"tp-a"});
  LiveSession live = open_real("s1", {"tp-a"});
  ASSERT_TRUE(submit_message(live.handle, "hello"));
  ASSERT_TRUE(live.collected->wait_for("end"));
  std::vector<Event> events = live.events();
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"config:launch", "new_session", "start",
                                                        "thinking", "text", "end"}));
  // Sequence numbers in the live stream start at 0 and have no gaps.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, static_cast<int64_t>(i));
  EXPECT_EQ(events[4].text, "echo: hello");
  EXPECT_EQ(events[4].provider, "tp-a");
  EXPECT_EQ(events[4].model, "tp-a-model-5");
  // new_session carries the native session id, which here is built from the provider name and the
  // session id.
  EXPECT_EQ(events[1].extra["native"], "tp-a-s1");
  // The event log on disk holds exactly as many events as were pushed live.
  EXPECT_EQ(read_event_log("s1").events.size(), events.size());
}

TEST(WithTheTestProvider, ACrashFailsOverToTheNextProvider) {
  TempHome home;
  register_providers({"tp-a", "tp-b"});
  LiveSession live = open_real("s1", {"tp-a", "tp-b"});
  auto a = test_state_for("tp-a");
  // With autoreply off, tp-a starts the turn but never answers, so the crash lands in the middle
  // of a turn.
  set_test_knobs(*a, TestKnobs{.autoreply = false});
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(live.collected->wait_for("start"));
  test_fail(*a, "crash", "", false);
  // Waits for the second config:launch, which is the launch of tp-b after the switch.
  ASSERT_TRUE(live.collected->wait_for("config", 2, "launch"));
  sync(live);
  std::vector<Event> events = live.events();
  EXPECT_EQ(of_type(events, "error").at(0).error, "crash from tp-a");
  // The interrupted turn is closed with an end event whose extra names the failure.
  EXPECT_EQ(of_type(events, "end").at(0).extra, (Json{{"failed", "crash"}}));
  EXPECT_EQ(of_type(events, "switch_provider").at(0).extra["to"], "tp-b");
  EXPECT_EQ(live.snapshot().provider, "tp-b");
  EXPECT_EQ(live.snapshot().model, "tp-b-model-5");
  // The new provider heard the conversation so far.
  EXPECT_EQ(test_heard(*test_state_for("tp-b")), std::vector<std::string>{"one"});
}

TEST(WithTheTestProvider, AStoredSessionItLostIsReseeded) {
  TempHome home;
  register_providers({"tp-a"});
  {
    LiveSession live = open_real("s1", {"tp-a"});
    ASSERT_TRUE(submit_message(live.handle, "one"));
    ASSERT_TRUE(live.collected->wait_for("end"));
  }
  Json doc = meta_document(home);
  // Replaces the stored native id with one the provider does not know, so reopening has to reseed.
  doc["providers"]["tp-a"]["id"] = "gone-7";
  std::ofstream(home.sessions() / "s1.meta.json") << dump_json_pretty(doc);

  LiveSession live = open_real("s1", {"tp-a"});
  std::vector<Event> events = live.events();
  ASSERT_EQ(types_of(events),
            (std::vector<std::string>{"config:reseed", "config:launch", "new_session"}));
  // The reseed event names both the lost id and the freshly created one.
  EXPECT_EQ(events[0].extra, (Json{{"lost", "gone-7"}, {"now", "tp-a-s1"}}));
  auto a = test_state_for("tp-a");
  EXPECT_FALSE(test_resumed(*a));
  // The reply is checked against the earlier turn's message and answer, joined by " | ".
  ASSERT_TRUE(submit_message(live.handle, "[recall]"));
  ASSERT_TRUE(live.collected->wait_for("end"));
  EXPECT_EQ(of_type(live.events(), "text").back().text, "one | echo: one")
      << "the new native session was given the whole history";
}

}  // namespace
}  // namespace parley
