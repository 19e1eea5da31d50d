/*
 * Tests the queue from end to end through a live session on a scripted provider. Messages are
 * submitted through the session handle, and the tests check the collected events, the status
 * snapshot and the metadata's pending list. The fixture makes a quiet fake-a that acts only when
 * the test calls reply or emit. start() chooses how each send is answered and then opens session
 * "s1". The cases cover joining a running turn, holding messages until a provider starts, owed
 * turns, confirmations, stops, halts, failed writes and an unusable sessions directory.
 */
#include "core/chat/message_queue.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.text);
  return out;
}

// The extra settings go after fake-a's model setting "m1".
SessionOptions one_provider(std::vector<Setting> more = {}) {
  SessionOptions options{.providers = {"fake-a"}};
  options.settings.push_back(model_setting("fake-a", "m1"));
  for (Setting& s : more) options.settings.push_back(std::move(s));
  return options;
}

// Checks 100 ids against the version-4 pattern (version digit 4, variant digit 8 to b). A set of
// size 100 shows that none repeated.
TEST(MessageId, IsARandomVersionFourUuid) {
  std::set<std::string> seen;
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    std::string id = new_message_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// A session on fake-a, a provider that answers only when the test says so.
class MessageQueue : public ::testing::Test {
 protected:
  // The outcome is set before the session opens, so every send in the test is answered the same
  // way.
  void start(SendOutcome outcome = SendOutcome::SameTurn, std::vector<Setting> more = {}) {
    a->outcome = outcome;
    live = open_session("s1", fakes, one_provider(std::move(more)));
  }

  TempHome home;
  ScriptedProviders fakes;
  // Members are built in declaration order, so `fakes` exists before `a` is made from it.
  std::shared_ptr<ScriptedProvider> a = make_quiet(fakes);
  LiveSession live;

 private:
  static std::shared_ptr<ScriptedProvider> make_quiet(ScriptedProviders& fakes) {
    auto p = fakes.add("fake-a");
    // With autoreply off, a turn stays open until the test calls reply, which lets later messages
    // arrive mid-turn.
    p->autoreply = false;
    return p;
  }
};

// "one" opens turn 0 with "start", and "two" and "three" join it as "injected" with landed
// "same_turn". Each is retired from the metadata, so the queue is empty while the session is still
// busy. Only the reply ends the turn and leaves the session waiting.
TEST_F(MessageQueue, MessagesJoinTheRunningTurn) {
  start();
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(submit_message(live.handle, text));
  ASSERT_TRUE(live.collected->wait_for("injected", 2));
  auto starts = of_type(live.events(), "start");
  auto injected = of_type(live.events(), "injected");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].text, "one");
  EXPECT_EQ(starts[0].turn, 0);
  EXPECT_EQ(texts(injected), (std::vector<std::string>{"two", "three"}));
  for (const Event& e : injected) {
    EXPECT_EQ(e.turn, 0);
    EXPECT_EQ(e.extra["landed"], "same_turn");
    EXPECT_TRUE(e.extra["message_id"].is_string());
  }
  EXPECT_TRUE(meta_document(home)["pending"].empty());
  EXPECT_EQ(a->with([](auto& p) { return p.sent; }),
            (std::vector<std::string>{"one", "two", "three"}));
  Snapshot busy = live.snapshot();
  EXPECT_EQ(busy.status, kStatusBusy);
  EXPECT_TRUE(busy.in_turn);
  EXPECT_EQ(busy.queued, 0u);

  a->reply("done");
  ASSERT_TRUE(live.collected->wait_for("end"));
  EXPECT_EQ(live.snapshot().status, kStatusWaiting);
  EXPECT_FALSE(live.snapshot().in_turn);
}

TEST_F(MessageQueue, MessagesWaitUntilAProviderStartsAndThenGoOutTogether) {
  a->startable = false;
  // With autoremove off, a provider that will not start is reported as a crash and stays listed,
  // instead of being removed.
  start(SendOutcome::SameTurn, {Setting{Setting::Autoremove{false}}});
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(submit_message(live.handle, "two"));
  sync(live);
  auto errors = of_type(live.events(), "error");
  // The start at opening fails, and then each submit tries again through resume_or_deliver and
  // fails; errors[1] belongs to "one".
  ASSERT_EQ(errors.size(), 3u);  // start-up and one per message
  EXPECT_EQ(errors[1].error,
            "could not start a provider (no provider is running): fake-a would not start");
  EXPECT_EQ(errors[1].kind, "crash");
  EXPECT_EQ(live.snapshot().status, kStatusWaiting);
  EXPECT_EQ(live.snapshot().queued, 2u);
  EXPECT_EQ(meta_document(home)["pending"].size(), 2u);

  // The assignment is returned because with() hands back the lambda's result.
  a->with([](auto& p) { return p.startable = true; });
  // Once the provider starts, deliver_next sends all three in order in one pass: "one" opens the
  // turn and the two others join it.
  ASSERT_TRUE(submit_message(live.handle, "three"));
  ASSERT_TRUE(live.collected->wait_for("injected", 2));
  std::vector<Event> events = live.events();
  std::vector<std::string> delivered;
  for (const Event& e : events) {
    if (e.type == "start" || e.type == "injected") delivered.push_back(e.type + " " + e.text);
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"start one", "injected two", "injected three"}));
  EXPECT_EQ(live.snapshot().queued, 0u);
  EXPECT_TRUE(meta_document(home)["pending"].empty());
}

// "two" lands for the next turn and is owed. At the first end, settle_turn uses up the owed turn,
// so the session stays busy and in a turn. The second end finally leaves it waiting, and only one
// "start" is ever logged.
TEST_F(MessageQueue, AMessageQueuedForTheNextTurnKeepsTheSessionInATurn) {
  start(SendOutcome::NextTurn);
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(submit_message(live.handle, "two"));
  ASSERT_TRUE(live.collected->wait_for("injected"));
  Event injected = of_type(live.events(), "injected").at(0);
  EXPECT_EQ(injected.extra["landed"], "next_turn");

  a->reply("first");
  sync(live);
  EXPECT_EQ(of_type(live.events(), "end").size(), 1u);
  EXPECT_EQ(live.snapshot().status, kStatusBusy);
  EXPECT_TRUE(live.snapshot().in_turn) << "the owed turn runs on";

  a->reply("second");
  ASSERT_TRUE(live.collected->wait_for("end", 2));
  EXPECT_EQ(live.snapshot().status, kStatusWaiting);
  EXPECT_FALSE(live.snapshot().in_turn);
  EXPECT_EQ(of_type(live.events(), "start").size(), 1u) << "an owed turn logs no new start";
}

// Unconfirmed messages log nothing, still count in `queued`, keep the session in a turn and stay
// in the metadata. A confirmation for any message other than the front one is dropped. Once
// confirmed, a message is logged and retired, and the internal marker keys do not reach the log.
TEST_F(MessageQueue, ConfirmedDeliveriesAreLoggedWhenTheProviderConfirms) {
  start(SendOutcome::AwaitConfirmation);
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(submit_message(live.handle, "two"));
  sync(live);
  EXPECT_TRUE(of_type(live.events(), "start").empty());
  EXPECT_EQ(live.snapshot().queued, 2u) << "unconfirmed messages still count";
  EXPECT_TRUE(live.snapshot().in_turn);
  EXPECT_EQ(meta_document(home)["pending"].size(), 2u);

  a->emit(confirmation("two", "start"));  // not the front message: dropped
  a->emit(confirmation("one", "start"));
  sync(live);
  auto starts = of_type(live.events(), "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].text, "one");
  EXPECT_EQ(starts[0].turn, 0);
  EXPECT_FALSE(starts[0].extra.contains("_parley_confirmed_as"));
  EXPECT_EQ(meta_document(home)["pending"].size(), 1u);
  EXPECT_EQ(meta_document(home)["pending"][0]["text"], "two");
  EXPECT_EQ(live.snapshot().queued, 1u);

  a->emit(confirmation("two", "injected"));
  a->emit(confirmation("two", "injected"));  // nothing left to confirm: dropped
  sync(live);
  auto injected = of_type(live.events(), "injected");
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].extra["landed"], "same_turn");
  EXPECT_EQ(injected[0].turn, 0);
  EXPECT_EQ(live.snapshot().queued, 0u);
  EXPECT_TRUE(of_type(live.events(), "_parley_send_confirmed").empty());
}

// The stop puts both unconfirmed messages back in `queued`. No "end" is logged because no turn was
// logged as started. Reopening with SameTurn sends them from the metadata in order.
TEST_F(MessageQueue, AStopPutsUnconfirmedMessagesBackForTheNextOpen) {
  start(SendOutcome::AwaitConfirmation);
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(submit_message(live.handle, "two"));
  sync(live);
  live.stop();
  EXPECT_EQ(live.snapshot().queued, 2u);
  EXPECT_EQ(types_of(live.events()).back(), "config:stop");
  EXPECT_TRUE(of_type(live.events(), "end").empty()) << "no turn was logged as started";
  a->with([](auto& p) { return p.outcome = SendOutcome::SameTurn; });
  LiveSession again = open_session("s1", fakes, {.providers = {"fake-a"}});
  ASSERT_TRUE(again.collected->wait_for("injected"));
  EXPECT_EQ(texts(of_type(again.events(), "start")), std::vector<std::string>{"one"});
  EXPECT_EQ(texts(of_type(again.events(), "injected")), std::vector<std::string>{"two"});
}

// Once a stop has been asked for, the session thread (which may not have reached the stop
// command yet) starts nothing and hands nothing to an agent, and what the stop cut short is no
// provider's failure: the messages wait for the next open.
TEST_F(MessageQueue, AHaltedSessionStartsAndSendsNothing) {
  // Both passes run: a provider up at opening, and none. The local TempHome hides the fixture's,
  // so each pass gets its own store.
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "a provider runs" : "no provider runs");
    TempHome home;
    a->with([&](auto& p) { return p.startable = running; });
    // The comma expression gives with() a value to return.
    a->with([](auto& p) { return p.sent.clear(), 0; });
    LiveSession session = open_session("s1", fakes, one_provider());
    size_t before = session.events().size();
    a->with([](auto& p) { return p.startable = true; });
    // The halt flag is set directly, so the session thread sees it before it handles the submit.
    session.handle.halted->store(true);
    ASSERT_TRUE(submit_message(session.handle, "held back"));
    sync(session);
    EXPECT_TRUE(a->with([](auto& p) { return p.sent; }).empty());
    std::vector<Event> events = session.events();
    // Events logged before the halt are skipped by their index.
    std::vector<Event> after(events.begin() + static_cast<ptrdiff_t>(before), events.end());
    // The message was accepted and stored, but no start was tried, nothing was sent and no error
    // was logged.
    EXPECT_EQ(types_of(after), std::vector<std::string>{}) << "nothing was tried or blamed";
    session.stop();
    Json pending = meta_document(home)["pending"];
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["text"], "held back");
  }
}

// The collector is held so that the session thread parks while handing over "working". The stop, a
// later text, a send and a settings change then queue up behind it. After release, the late text
// is still logged and the turn ends before "config:stop". The commands behind the stop are
// refused, so "two" is never stored, and submits after the thread ends fail.
TEST_F(MessageQueue, AStopAnswersTheCommandsQueuedBehindIt) {
  start();
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(live.collected->wait_for("start"));

  live.collected->hold();
  a->emit(text_event("working"));  // the session thread parks while handing it over
  ASSERT_TRUE(live.collected->wait_parked());
  ASSERT_TRUE(request_stop(live.handle));
  a->emit(text_event("late words"));
  // The message goes on the channel as submit_message puts it there, but from this thread, so
  // that it is surely queued behind the stop before the session thread goes on.
  auto [reply, send] = make_channel<ReplyResult>();
  ASSERT_TRUE(
      live.handle.sender.send(SessionCommand{SessionCommand::Send{std::move(reply), "two"}}));
  auto settings = submit_settings(live.handle, {Setting{Setting::Mcp{true}}});
  ASSERT_TRUE(settings);
  live.collected->release();
  live.thread.join();

  EXPECT_EQ(send.recv(),
            (ReplyResult(std::unexpected("session stopped before accepting the message"))));
  EXPECT_EQ(settings->recv(),
            (ReplyResult(std::unexpected("session stopped before saving settings"))));
  std::vector<std::string> tail;
  for (const Event& e : live.events()) {
    if (e.type == "text" || e.type == "end" || e.type == "config") {
      tail.push_back(e.type == "text" ? e.text : types_of({e})[0]);
    }
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"config:model", "config:launch", "working",
                                            "late words", "end", "config:stop"}));
  EXPECT_EQ(meta_document(home)["pending"].size(), 0u) << "the refused message was never stored";
  EXPECT_EQ(submit_message(live.handle, "three"),
            (std::expected<void, std::string>(std::unexpected("session s1 is no longer running"))));
}

// AwaitConfirmation keeps "one" and "two" pending in the metadata. Once writes to the sessions
// directory fail, the third submit is refused and the session thread ends by itself.
TEST_F(MessageQueue, AFailedWriteStopsTheSessionAndLosesNoPendingMessage) {
  start(SendOutcome::AwaitConfirmation);
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(submit_message(live.handle, "two"));
  sync(live);
  size_t logged = read_event_log("s1").events.size();
  {
    BrokenSessionsDir broken(home);
    auto refused = submit_message(live.handle, "three");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("saving an accepted user message: "))
        << refused.error();
    live.thread.join();
  }
  Event failure = live.events().back();
  EXPECT_EQ(failure.type, "error");
  EXPECT_EQ(failure.kind, "parley");
  // A sequence number of -1 marks an event that reached subscribers but not the log.
  EXPECT_EQ(failure.seq, -1);
  EXPECT_TRUE(failure.error.starts_with(
      "session persistence failed while saving an accepted user message: "))
      << failure.error;
  EXPECT_EQ(failure.provider, "fake-a");
  EXPECT_EQ(of_type(live.events(), "error").size(), 1u) << "reported once";
  Snapshot snap = live.snapshot();
  EXPECT_EQ(snap.status, kStatusStopped);
  EXPECT_EQ(snap.provider, "");
  // The queue is emptied in memory, the runner is closed once, and the metadata still lists both
  // earlier messages.
  EXPECT_EQ(snap.queued, 0u);
  EXPECT_EQ(read_event_log("s1").events.size(), logged) << "the failure is not logged";
  EXPECT_EQ(a->with([](auto& p) { return p.closes; }), 1);

  Json pending = meta_document(home)["pending"];
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["text"], "one");
  EXPECT_EQ(pending[1]["text"], "two");
}

TEST_F(MessageQueue, AnUnusableSessionsDirectoryIsReportedAtStart) {
  // The sessions path is made a plain file, so loading the log at startup fails.
  std::ofstream(home.sessions()) << "not a directory";
  auto collected = std::make_shared<Collected>();
  auto [state, handle] = load_session("s1", {"fake-a"}, std::nullopt,
                                      EventSubscriber([collected](std::vector<LoggedEvent> events) {
                                        for (LoggedEvent& e : events)
                                          collected->add(std::move(e.event));
                                      }));
  auto startup = request_startup(handle);
  auto thread = spawn_session(std::move(state));
  ASSERT_TRUE(startup && thread);
  auto answer = startup->recv();
  // The reply arrived, and it carries an error.
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(),
            "session persistence failed: loading existing session log: could not open JSONL "
            "file: Not a directory (os error 20)");
  thread->join();
  // Subscribers get exactly one event, whose text gives more context than the startup reply, and
  // the session ends stopped.
  ASSERT_EQ(collected->events().size(), 1u);
  EXPECT_EQ(collected->events()[0].error,
            "session persistence failed while opening durable session state: loading existing "
            "session log: could not open JSONL file: Not a directory (os error 20)");
  EXPECT_EQ(read_snapshot(handle).status, kStatusStopped);
}

}  // namespace
}  // namespace parley
