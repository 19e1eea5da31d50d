// The idle reaper's pass over live sessions: a session that a request is using holds up
// none of the other sessions the pass lets go.
#include "daemon/idle_reaper.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "daemon/daemon_test_harness.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::DaemonHarness;
using testing::open_request;
using testing::TestClient;

// Reads the client's lines until a frame that `wanted` accepts (false on time-out).
template <class F>
bool frame_arrives(TestClient& client, F wanted) {
  for (;;) {
    Json line = client.next(20s);
    if (line.is_null()) return false;
    if (line.contains("stream") && wanted(line)) return true;
  }
}

// The gate of "c-held" is held, as an `open` that starts its agent (or a `set` waiting on a
// busy session) holds it. The sessions before it and after it in id order are let go all
// the same, and their stops are finished while the gate is still held: "gone" reaches the
// listener and requests for those sessions are answered. "c-held" waits for the next pass.
TEST(IdleReaper, ASessionInUseHoldsUpNoneOfTheOthers) {
  DaemonHarness daemon;
  daemon.fakes.add("a");
  daemon.fakes.add("f")->with([](ScriptedProvider& p) { p.send_fault = "boom"; });

  // "a-stopped": ended by a fault of its own, its listener still attached.
  auto watcher = daemon.connect();
  ASSERT_EQ(watcher->request(open_request(1, "a-stopped", "f"))["ok"], true);
  watcher->send_line(R"({"id":2,"op":"send","session":"a-stopped","text":"hi"})");
  // The send holds the session's gate until it is answered, which may be after the fault's
  // event is out: both are waited for, in whichever order they come.
  bool faulted = false, answered = false;
  while (!faulted || !answered) {
    Json line = watcher->next(20s);
    ASSERT_FALSE(line.is_null()) << "fault seen: " << faulted << ", send answered: " << answered;
    if (line.contains("stream")) {
      faulted =
          faulted || (line["stream"] == "event" && line["event"].value("kind", "") == "parley");
    } else if (line.value("id", 0) == 2) {
      answered = true;
    }
  }
  // Cold: opened and left.
  auto visitor = daemon.connect();
  for (const char* id : {"b-cold", "c-held", "d-cold"}) {
    ASSERT_EQ(visitor->request(open_request(1, id, "a"))["ok"], true) << id;
    visitor->request({{"id", 2}, {"op", "detach"}, {"session", id}});
  }
  std::this_thread::sleep_for(5ms);  // strictly past the limit of 0

  // The pass runs while the gate is held; whatever fails below, the gate is given back and
  // the pass waited for.
  std::optional<GateHold> in_use;
  in_use.emplace(*daemon.registry, "c-held");
  std::promise<size_t> passed;
  std::future<size_t> let_go = passed.get_future();
  struct Pass {
    std::optional<GateHold>& gate;
    std::thread thread;
    ~Pass() {
      gate.reset();
      thread.join();
    }
  } pass{in_use, std::thread([&] { passed.set_value(reap_sessions(*daemon.registry, 0)); })};

  // Still under the held gate: what the pass let go is over.
  ASSERT_TRUE(frame_arrives(*watcher, [](const Json& frame) {
    return frame["stream"] == "gone" && frame["session"] == "a-stopped";
  })) << "the stop waited for the gate of a session in use";
  auto other = daemon.connect();
  Json stopped = other->request({{"id", 1}, {"op", "stop"}, {"session", "a-stopped"}});
  EXPECT_EQ(stopped["result"]["stopped"], false) << dump_json(stopped);
  Json reopened = other->request(open_request(2, "b-cold", "a"));
  EXPECT_EQ(reopened["ok"], true) << dump_json(reopened);
  // The session in use is left for the next pass, the ones after it are not.
  ASSERT_EQ(let_go.wait_for(20s), std::future_status::ready)
      << "the pass waited for the gate of a session in use";
  EXPECT_EQ(let_go.get(), 3u);
  EXPECT_FALSE(find_live(*daemon.registry, "d-cold"));
  EXPECT_TRUE(find_live(*daemon.registry, "c-held"));

  // Given back, the session is idle again and the next pass lets it go.
  in_use.reset();
  EXPECT_EQ(reap_sessions(*daemon.registry, 0), 1u);
  EXPECT_FALSE(find_live(*daemon.registry, "c-held"));
}

}  // namespace
}  // namespace parley
