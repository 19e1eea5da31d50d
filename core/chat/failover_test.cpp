/*
 * Tests failover through a live session with two scripted providers. A crash, a limit or a lost
 * login moves the session and its unconfirmed message to the next provider. Exhausting both ends
 * the pass with one error, autoremove off only ends the turn, and a provider that will not start
 * is skipped when the session opens. The checks compare exact event sequences, snapshots and the
 * persisted meta document.
 */
#include "core/chat/failover.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

// The events from the first of type `type` on, as "type" or "config:text" words.
std::vector<std::string> from_first(const std::vector<Event>& events, const std::string& type) {
  std::vector<std::string> out;
  bool on = false;
  for (const Event& e : events) {
    // Once the first event of the type is seen, on stays true, so every later event is kept.
    on = on || e.type == type;
    if (on) out.push_back(types_of({e})[0]);
  }
  return out;
}

const Event* last_config(const std::vector<Event>& events, const std::string& text) {
  const Event* found = nullptr;
  for (const Event& e : events) {
    // Keeps overwriting, so the last match is returned; null when there is none.
    if (e.type == "config" && e.text == text) found = &e;
  }
  return found;
}

struct TwoProviders {
  TempHome home;
  ScriptedProviders fakes;
  // Members initialize in declaration order, so fakes exists before a and b are added.
  std::shared_ptr<ScriptedProvider> a = fakes.add("fake-a");
  std::shared_ptr<ScriptedProvider> b = fakes.add("fake-b");
  LiveSession live;

  explicit TwoProviders(std::vector<Setting> settings = {}) {
    a->autoreply = false;
    b->autoreply = false;
    // Opened only after autoreply is off on both fakes, so no turn ends before the test drives it.
    live = open_session("s1", fakes,
                        {.providers = {"fake-a", "fake-b"}, .settings = std::move(settings)});
  }
};

Event crash(const std::string& provider) {
  Event e = error_event_from_strs("crash", provider + " exited with 1");
  e.provider = provider;
  return e;
}

TEST(Failover, ACrashMovesTheSessionAndItsMessagesToTheNextProvider) {
  TwoProviders t;
  // a accepts the message without confirming it, so it stays queued and must be resent to b after
  // a crashes.
  t.a->outcome = SendOutcome::AwaitConfirmation;
  ASSERT_TRUE(submit_message(t.live.handle, "one"));
  sync(t.live);
  EXPECT_EQ(t.live.snapshot().queued, 1u);

  t.a->emit(crash("fake-a"));
  ASSERT_TRUE(t.live.collected->wait_for("start"));
  std::vector<Event> events = t.live.events();
  EXPECT_EQ(from_first(events, "error"),
            (std::vector<std::string>{"error", "config:provider_removed", "switch_provider",
                                      "config:launch", "new_session", "start"}));
  const Event* removed = last_config(events, "provider_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->provider, "fake-a");
  EXPECT_EQ(removed->extra, (Json{{"why", "crash"}, {"left", {"fake-b"}}}));
  Event switched = of_type(events, "switch_provider").at(0);
  EXPECT_EQ(switched.extra, (Json{{"from", "fake-a"}, {"to", "fake-b"}, {"fast", false}}));
  EXPECT_EQ(of_type(events, "start").at(0).provider, "fake-b");
  EXPECT_EQ(t.b->with([](auto& p) { return p.sent; }), std::vector<std::string>{"one"})
      << "the message a had taken unconfirmed went to b";
  // a's runner was closed exactly once.
  EXPECT_EQ(t.a->with([](auto& p) { return p.closes; }), 1);
  EXPECT_EQ(t.live.snapshot().providers, std::vector<std::string>{"fake-b"});
  EXPECT_EQ(t.live.snapshot().provider, "fake-b");

  // b fails too: the pass is over, the user is told, and the next message tries them all.
  t.b->emit(crash("fake-b"));
  ASSERT_TRUE(t.live.collected->wait_for("error", 2));
  sync(t.live);
  events = t.live.events();
  removed = last_config(events, "provider_removed");
  EXPECT_EQ(removed->extra, (Json{{"why", "crash"}, {"left", Json::array()}}));
  EXPECT_EQ(of_type(events, "error").back().error,
            "every provider failed; send again to try them all once more");
  EXPECT_EQ(t.live.snapshot().status, kStatusWaiting);
  // The exhausted pass was cleared, so both providers are listed again.
  EXPECT_EQ(t.live.snapshot().providers, (std::vector<std::string>{"fake-a", "fake-b"}));

  ASSERT_TRUE(submit_message(t.live.handle, "two"));
  // The new message relaunches, and the new pass begins with fake-a.
  ASSERT_TRUE(t.live.collected->wait_for("config", 3, "launch"));
  sync(t.live);
  EXPECT_EQ(t.live.snapshot().provider, "fake-a");
}

TEST(Failover, WithAutoremoveOffAFailureOnlyEndsTheTurn) {
  TwoProviders t({Setting{Setting::Autoremove{false}}});
  ASSERT_TRUE(submit_message(t.live.handle, "one"));
  ASSERT_TRUE(t.live.collected->wait_for("start"));
  t.a->emit(crash("fake-a"));
  ASSERT_TRUE(t.live.collected->wait_for("end"));
  sync(t.live);
  std::vector<Event> events = t.live.events();
  EXPECT_EQ(from_first(events, "error"), (std::vector<std::string>{"error", "end"}));
  EXPECT_EQ(of_type(events, "end").at(0).extra, (Json{{"failed", "crash"}}));
  EXPECT_EQ(t.live.snapshot().status, kStatusWaiting);
  // Nothing is running after the failed turn, and b was never opened.
  EXPECT_EQ(t.live.snapshot().provider, "");
  EXPECT_EQ(t.b->with([](auto& p) { return p.opens; }), 0);

  // A lost login ends the turn too, and removes nothing.
  ASSERT_TRUE(submit_message(t.live.handle, "two"));
  ASSERT_TRUE(t.live.collected->wait_for("start", 2));
  Event auth = error_event_from_strs("auth", "not logged in");
  auth.provider = "fake-a";
  t.a->emit(auth);
  ASSERT_TRUE(t.live.collected->wait_for("end", 2));
  sync(t.live);
  EXPECT_EQ(of_type(t.live.events(), "end").back().extra, (Json{{"unauthenticated", "fake-a"}}));
  // With autoremove off, the lost login leaves both providers in the persisted settings.
  EXPECT_EQ(meta_document(t.home)["settings"]["active_providers"], (Json{"fake-a", "fake-b"}));
}

TEST(Failover, ALimitEndsTheTurnWithAFailoverAtItsEnd) {
  TwoProviders t;
  ASSERT_TRUE(submit_message(t.live.handle, "one"));
  ASSERT_TRUE(t.live.collected->wait_for("start"));
  Event limited = error_event_from_strs("limit", "rate limit reached");
  t.a->emit(limited);
  sync(t.live);
  std::vector<Event> events = t.live.events();
  // A limit alone removes nothing; the failover waits for the turn's end.
  EXPECT_FALSE(last_config(events, "provider_removed")) << "nothing before the end";
  t.a->emit(new_event("end"));
  ASSERT_TRUE(t.live.collected->wait_for("switch_provider"));
  sync(t.live);
  events = t.live.events();
  const Event* removed = last_config(events, "provider_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->extra["why"], "limit");
  EXPECT_EQ(t.live.snapshot().provider, "fake-b");
}

TEST(Failover, ALostLoginRemovesTheProviderForGood) {
  TwoProviders t;
  ASSERT_TRUE(submit_message(t.live.handle, "one"));
  ASSERT_TRUE(t.live.collected->wait_for("start"));
  Event auth = error_event_from_strs("auth", "401 unauthorized");
  auth.provider = "fake-a";
  t.a->emit(auth);
  ASSERT_TRUE(t.live.collected->wait_for("switch_provider"));
  sync(t.live);
  std::vector<Event> events = t.live.events();
  EXPECT_EQ(of_type(events, "end").at(0).extra, (Json{{"unauthenticated", "fake-a"}}));
  const Event* removed = last_config(events, "provider_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->extra, (Json{{"why", "unauthenticated"}, {"left", {"fake-b"}}}));
  // The removal is written into the meta document's settings.
  EXPECT_EQ(meta_document(t.home)["settings"]["active_providers"], Json{"fake-b"});
  EXPECT_EQ(t.live.snapshot().providers, std::vector<std::string>{"fake-b"});

  // b loses its login as well: nothing is left.
  Event auth_b = error_event_from_strs("auth", "login expired");
  auth_b.provider = "fake-b";
  t.b->emit(auth_b);
  // Waits for the one exhaustion message that is logged when no provider with a login is left.
  ASSERT_TRUE(t.live.collected->wait([](const std::vector<Event>& all) {
    return !all.empty() &&
           all.back().error == "every provider is unauthenticated; log one back in and send again";
  }));
  EXPECT_EQ(meta_document(t.home)["settings"]["active_providers"], Json::array());

  // The removal survives a reload.
  t.live.stop();
  // Loading the session again reads the emptied list back from disk.
  auto [state, handle] = load_session("s1", {"fake-a", "fake-b"}, std::nullopt, EventSubscriber());
  EXPECT_TRUE(state.active_providers.empty());
}

TEST(Failover, AProviderThatWillNotStartIsLeftOutAndTheNextTried) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  auto b = fakes.add("fake-b");
  // At open, fake-a fails to start, is logged and left out, and fake-b is launched in its place.
  a->startable = false;
  LiveSession live = open_session("s1", fakes, {.providers = {"fake-a", "fake-b"}});
  std::vector<Event> events = live.events();
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"error", "config:provider_removed",
                                                        "config:launch", "new_session"}));
  EXPECT_EQ(events[0].error, "could not start a provider (starting up): fake-a would not start");
  EXPECT_EQ(events[0].provider, "fake-a");
  EXPECT_EQ(events[1].extra["why"], "would not start");
  EXPECT_EQ(events[2].provider, "fake-b");
}

}  // namespace
}  // namespace parley
