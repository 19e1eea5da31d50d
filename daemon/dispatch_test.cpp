// The fourteen operations as a client sees them: requests over a socket pair to a connection
// served in-process, against scripted providers.
#include "daemon/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "daemon/daemon_test_harness.h"

namespace parley {
namespace {

using testing::DaemonHarness;
using testing::open_request;

// Gives the reply's "error" text, or a marker that embeds the whole reply when there is none, so a
// mismatch shows what actually came back instead of a bare default.
std::string error_of(const Json& reply) {
  return reply.value("error", std::string("<no error: ") + dump_json(reply) + ">");
}

// Each refused request must echo its id, carry ok false and produce exactly the expected text; the
// closing checks show the limits are inclusive.
TEST(Dispatch, RefusalsCarryTheirExactTexts) {
  DaemonHarness daemon;
  auto client = daemon.connect();
  // One byte over the 128-byte limit named in the expected refusal.
  std::string id129(129, 'a');
  struct Case {
    Json request;
    std::string error;
  };
  // The cases also fix the order of checks: the session id is checked before an op's other needs
  // (open with an empty id gets the id refusal), "Ping" is unknown because op names match
  // case-sensitively, an empty text still counts as text (it reaches the not-open check), and a
  // settings array fails on its first entry without `what`.
  const std::vector<Case> cases = {
      {{{"op", "ping"}, {"session", ""}}, "invalid session id: it cannot be empty"},
      {{{"op", "ping"}, {"session", id129}}, "invalid session id: it cannot exceed 128 bytes"},
      {{{"op", "ping"}, {"session", "a/b"}},
       "invalid session id: paths and separators are not allowed"},
      {{{"op", "ping"}, {"session", "a\\b"}},
       "invalid session id: paths and separators are not allowed"},
      {{{"op", "ping"}, {"session", ".a"}}, "invalid session id: dot traversal is not allowed"},
      {{{"op", "ping"}, {"session", "a..b"}}, "invalid session id: dot traversal is not allowed"},
      {{{"op", "ping"}, {"session", "a b"}},
       "invalid session id: use only ASCII letters, numbers, dots, hyphens, and underscores"},
      {{{"op", "Ping"}},
       "unknown op Ping; parley speaks: ping, open, send, set, stop, detach, status, events, "
       "sessions, providers, dial, account, test, shutdown"},
      {{{"op", "status"}}, "status needs a session"},
      {{{"op", "detach"}}, "detach needs a session"},
      {{{"op", "events"}}, "events needs a session"},
      {{{"op", "open"}, {"session", ""}}, "invalid session id: it cannot be empty"},
      {{{"op", "stop"}}, "stop needs a session"},
      {{{"op", "send"}, {"session", "s"}}, "send needs text"},
      {{{"op", "set"}, {"session", "s"}}, "set needs a `what`"},
      {{{"op", "set"}, {"session", "s"}, {"what", "nothing"}}, "nothing called nothing can be set"},
      {{{"op", "send"}, {"session", "s"}, {"text", ""}}, "session s is not open; open it first"},
      {{{"op", "set"}, {"session", "s"}, {"what", "mcp"}, {"value", true}},
       "session s is not open; open it first"},
      {{{"op", "status"}, {"session", "s"}}, "session s is not open; open it first"},
      {{{"op", "open"},
        {"session", "s"},
        {"value", Json::array({Json{{"what", "mcp"}, {"value", true}}, Json{{"value", 1}}})}},
       "a setting needs a `what`"},
  };
  // Ids rise from 1, so each reply is matched to its own request by the echoed id.
  int64_t id = 1;
  for (const Case& c : cases) {
    Json request = c.request;
    request["id"] = id;
    Json reply = client->request(request);
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["ok"], false) << dump_json(request);
    EXPECT_EQ(error_of(reply), c.error) << dump_json(request);
    ++id;
  }
  // The 128-byte id of letters and single dots pass.
  Json ok = client->request({{"id", 100}, {"op", "ping"}, {"session", std::string(128, 'a')}});
  EXPECT_EQ(ok["ok"], true);
  // Single dots between letters pass, unlike a leading dot or a doubled one.
  EXPECT_EQ(client->request({{"id", 101}, {"op", "ping"}, {"session", "a.b.c"}})["ok"], true);
}

// With no session open, stop, detach and events still succeed: stop reports nothing stopped,
// detach names the id, and the lists come back empty.
TEST(Dispatch, OperationsWithoutALiveSession) {
  DaemonHarness daemon;
  auto client = daemon.connect();
  Json ping = client->request({{"id", 1}, {"op", "ping"}});
  ASSERT_EQ(ping["ok"], true);
  // Compared as the whole dumped text, so the keys must come in sorted order and every value must
  // match exactly.
  EXPECT_EQ(
      dump_json(ping["result"]),
      fmt::format(R"({{"home":"{}","pid":{},"protocol":1,"started":"2026-01-31T12:00:00.000Z",)"
                  R"("version":"{}"}})",
                  daemon.home.path().string(), ::getpid(), PARLEY_VERSION));
  EXPECT_EQ(dump_json(client->request({{"id", 2}, {"op", "stop"}, {"session", "s"}})),
            R"({"id":2,"ok":true,"result":{"stopped":false}})");
  EXPECT_EQ(dump_json(client->request({{"id", 3}, {"op", "detach"}, {"session", "s"}})),
            R"({"id":3,"ok":true,"result":{"detached":"s"}})");
  EXPECT_EQ(dump_json(client->request({{"id", 4}, {"op", "events"}, {"session", "s"}})),
            R"({"id":4,"ok":true,"result":{"events":[]}})");
  EXPECT_EQ(dump_json(client->request({{"id", 5}, {"op", "sessions"}})),
            R"({"id":5,"ok":true,"result":{"sessions":[]}})");
}

TEST(Dispatch, AMessageRunsItsTurnAndEveryListenerSeesTheFrames) {
  DaemonHarness daemon;
  daemon.fakes.add("a");
  auto client = daemon.connect();
  Json opened = client->request(open_request(1, "s1", "a"));
  ASSERT_EQ(opened["ok"], true) << dump_json(opened);
  const Json& result = opened["result"];
  std::vector<std::string> keys;
  for (auto& [key, value] : result.items()) keys.push_back(key);
  // The result's keys come out in sorted order, with no others.
  EXPECT_EQ(keys, (std::vector<std::string>{"listeners", "replayed", "session", "snapshot"}));
  EXPECT_EQ(result["listeners"], 1);
  EXPECT_EQ(result["session"], "s1");
  // The frames replayed before the reply are exactly what the log held.
  EXPECT_EQ(result["replayed"].get<size_t>(), client->frames.size());
  EXPECT_EQ(result["snapshot"]["provider"], "a");
  std::vector<std::string> opening;
  for (const Json& frame : client->frames) {
    std::string type = frame["event"]["type"];
    // Config events keep their text so that the launch setting can be found among the opening
    // frames.
    opening.push_back(type == "config" ? "config:" + frame["event"].value("text", "") : type);
  }
  EXPECT_NE(std::find(opening.begin(), opening.end(), "config:launch"), opening.end())
      << dump_json(Json(opening));
  EXPECT_EQ(result["snapshot"]["status"], "waiting");

  // Marks where the turn's frames begin among those already received.
  size_t before = client->frames.size();
  Json sent = client->request({{"id", 2}, {"op", "send"}, {"session", "s1"}, {"text", "hello"}});
  EXPECT_EQ(dump_json(sent), R"({"id":2,"ok":true,"result":{"accepted":true}})");
  // A turn gives four frames: start, thinking, text and end.
  ASSERT_TRUE(client->wait_frames(before + 4));
  std::vector<std::string> types;
  for (size_t i = before; i < client->frames.size(); ++i) {
    const Json& frame = client->frames[i];
    EXPECT_EQ(frame["stream"], "event");
    EXPECT_EQ(frame["session"], "s1");
    types.push_back(frame["event"]["type"]);
    // Every frame this client has received so far came in log order from seq 0, so the frame at
    // index i must carry seq i.
    EXPECT_EQ(frame["event"]["seq"], static_cast<int64_t>(i));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"start", "thinking", "text", "end"}));
  EXPECT_EQ(client->frames[before + 2]["event"]["text"], "echo: hello");

  // `events` lists the same log, each event with its keys sorted.
  Json events = client->request({{"id", 3}, {"op", "events"}, {"session", "s1"}, {"from", 3}});
  ASSERT_EQ(events["ok"], true);
  ASSERT_FALSE(events["result"]["events"].empty());
  EXPECT_EQ(events["result"]["events"][0]["seq"], 3);

  Json status = client->request({{"id", 4}, {"op", "status"}, {"session", "s1"}});
  // Only the prefix is checked: one listener, then a snapshot whose first key is "ask".
  EXPECT_TRUE(dump_json(status["result"]).starts_with(R"({"listeners":1,"snapshot":{"ask":)"));

  // A second connection sends to it without attaching; `sessions` counts the one listener.
  auto other = daemon.connect();
  // Sending needs no attach; the sessions count below stays at one listener, so this send added
  // none.
  EXPECT_EQ(other->request({{"id", 1}, {"op", "send"}, {"session", "s1"}, {"text", "x"}})["ok"],
            true);
  Json sessions = other->request({{"id", 2}, {"op", "sessions"}});
  ASSERT_EQ(sessions["result"]["sessions"].size(), 1u);
  EXPECT_EQ(sessions["result"]["sessions"][0]["listeners"], 1);

  // `stop`: one "gone" with the final snapshot to the listener; a second stop finds nothing.
  EXPECT_EQ(other->request({{"id", 3}, {"op", "stop"}, {"session", "s1"}})["result"]["stopped"],
            true);
  Json gone;
  // Skips other lines until the "gone" frame; a null line means nothing more came, which fails the
  // test instead of looping forever.
  for (;;) {
    Json line = client->next();
    ASSERT_FALSE(line.is_null());
    if (line.value("stream", "") == "gone") {
      gone = line;
      break;
    }
  }
  EXPECT_EQ(gone["session"], "s1");
  // "gone" carries the final snapshot in place of an event.
  EXPECT_FALSE(gone.contains("event"));
  EXPECT_EQ(gone["snapshot"]["status"], "stopped");
  // The session has already left the registry, so the second stop finds nothing and status is
  // refused.
  EXPECT_EQ(other->request({{"id", 4}, {"op", "stop"}, {"session", "s1"}})["result"]["stopped"],
            false);
  EXPECT_EQ(error_of(other->request({{"id", 5}, {"op", "status"}, {"session", "s1"}})),
            "session s1 is not open; open it first");
}

// A stopped session reopened from disk replays its log, and `from` sets where the replay starts.
TEST(Dispatch, ReopeningReplaysFromTheAskedSequence) {
  DaemonHarness daemon;
  daemon.fakes.add("a");
  {
    auto first = daemon.connect();
    ASSERT_EQ(first->request(open_request(1, "s", "a"))["ok"], true);
    size_t before = first->frames.size();  // the turn's frames may come before the reply
    first->request({{"id", 2}, {"op", "send"}, {"session", "s"}, {"text", "one"}});
    ASSERT_TRUE(first->wait_frames(before + 4));
    // Leaving the block closes the first connection after the stop.
    first->request({{"id", 3}, {"op", "stop"}, {"session", "s"}});
  }
  auto client = daemon.connect();
  Json all = client->request(open_request(1, "s", "a"));
  ASSERT_EQ(all["ok"], true);
  size_t logged = all["result"]["replayed"];
  EXPECT_EQ(logged, client->frames.size());
  // At least the four turn frames plus the frames logged while opening.
  EXPECT_GE(logged, 5u);
  auto later = daemon.connect();
  // Replay runs from seq 3 to the last logged seq, so with 7 logged events it sends 4 frames; the
  // earlier client is still attached, making two listeners.
  Json from3 = later->request(Json{{"id", 1}, {"op", "open"}, {"session", "s"}, {"from", 3}});
  EXPECT_EQ(from3["result"]["replayed"].get<size_t>(), logged - 3);
  EXPECT_EQ(later->frames.front()["event"]["seq"], 3);
  EXPECT_EQ(from3["result"]["listeners"], 2);
  auto none = daemon.connect();
  // A negative `from` starts the replay just past the session's current seq, so nothing is
  // replayed.
  Json nothing = none->request(Json{{"id", 1}, {"op", "open"}, {"session", "s"}, {"from", -1}});
  EXPECT_EQ(nothing["result"]["replayed"], 0);
  EXPECT_TRUE(none->frames.empty());
}

TEST(Dispatch, OpenOfABrokenSessionFailsAndLeavesNothingRegistered) {
  DaemonHarness daemon;
  std::filesystem::create_directories(daemon.home.sessions());
  // A metadata file that cannot be parsed as JSON makes the session fail to load.
  std::ofstream(daemon.home.sessions() / "bad.meta.json") << "{not json";
  auto client = daemon.connect();
  // Naming a provider spares the probe of the installed ones.
  Json opened = client->request(
      {{"id", 1}, {"op", "open"}, {"session", "bad"}, {"providers", Json::array({"a"})}});
  EXPECT_EQ(opened["ok"], false);
  EXPECT_TRUE(error_of(opened).starts_with("session persistence failed: ")) << error_of(opened);
  // The failed open registers nothing, so status still sees no open session.
  EXPECT_EQ(error_of(client->request({{"id", 2}, {"op", "status"}, {"session", "bad"}})),
            "session bad is not open; open it first");
}

TEST(Dispatch, ARefusedShutdownLeavesTheDaemonServing) {
  DaemonHarness daemon;
  auto client = daemon.connect();
  // A shutdown whose session id is refused must leave the daemon open for requests, as the ping
  // and the closing flag then show.
  Json refused = client->request({{"id", 1}, {"op", "shutdown"}, {"session", ".x"}});
  EXPECT_EQ(error_of(refused), "invalid session id: dot traversal is not allowed");
  EXPECT_EQ(client->request({{"id", 2}, {"op", "ping"}})["ok"], true);
  EXPECT_FALSE(daemon.registry->closing);

  Json stopping = client->request({{"id", 3}, {"op", "shutdown"}});
  EXPECT_EQ(dump_json(stopping), R"({"id":3,"ok":true,"result":{"stopping":true}})");
  // After replying, the daemon closes the requesting connection.
  EXPECT_TRUE(client->closed_within(std::chrono::seconds(5)));
  EXPECT_TRUE(daemon.registry->closing);
  // Every further request, on any connection, is refused and ends its connection.
  auto late = daemon.connect();
  // Even when refused for shutdown, the reply still carries the request's id before the connection
  // ends.
  Json refusal = late->request({{"id", 9}, {"op", "ping"}});
  EXPECT_EQ(refusal["id"], 9);
  EXPECT_EQ(error_of(refusal), "the parley daemon is shutting down");
  EXPECT_TRUE(late->closed_within(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace parley
