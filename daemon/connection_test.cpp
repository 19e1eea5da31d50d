// The connection reader: line limits, UTF-8, lines that are not requests, lanes.
#include "daemon/connection.h"

#include <gtest/gtest.h>

#include "daemon/daemon_test_harness.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::DaemonHarness;

TEST(Connection, LinesThatAreNotRequestsAreAnsweredAndTheConnectionGoesOn) {
  DaemonHarness daemon;
  auto client = daemon.connect();
  // Empty and whitespace-only lines are skipped without a reply, so the first reply belongs to
  // "7": it is JSON but not a request, and it is answered with id 0.
  client->send_line("");
  client->send_line("  \t\r");
  client->send_line("7");
  Json reply = client->next();
  EXPECT_EQ(reply["id"], 0);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("that was not a request: "));
  // The connection goes on after a bad line, and a repeated `id` field is refused rather than one
  // value winning.
  client->send_line(R"({"id":1,"op":"ping","id":2})");
  Json duplicate = client->next();
  EXPECT_EQ(duplicate["error"], "that was not a request: duplicate field `id`")
      << dump_json(duplicate);
  // A line ending in "\r\n" is still read as a request.
  client->send_all_bytes("{\"id\":3,\"op\":\"ping\"}\r\n");
  EXPECT_EQ(client->next()["id"], 3);
  // The end of the client's stream ends the connection.
  ::shutdown(client->fd(), SHUT_WR);
  EXPECT_TRUE(client->closed_within(5s));
}

TEST(Connection, InvalidUtf8IsAnsweredAndEndsTheConnection) {
  DaemonHarness daemon;
  auto client = daemon.connect();
  // The serve loop returns after the UTF-8 failure, so the valid second line is never answered.
  client->send_all_bytes("{\"op\":\"ping\",\"text\":\"ab\xff\"}\n{\"id\":1,\"op\":\"ping\"}\n");
  EXPECT_EQ(client->next()["error"],
            "request is not UTF-8: invalid utf-8 sequence of 1 bytes from index 23");
  EXPECT_TRUE(client->closed_within(5s));
  // Others are served meanwhile.
  EXPECT_EQ(daemon.connect()->request({{"id", 1}, {"op", "ping"}})["ok"], true);
}

TEST(Connection, TheLineLimitIsSixteenMebibytes) {
  DaemonHarness daemon;
  // Exactly the limit: accepted (a request whose text fills it).
  std::string prefix = R"({"id":1,"op":"ping","text":")";
  std::string suffix = R"("})";
  // Prefix, filler and suffix add up to exactly kMaxRequestBytes, before the "\n".
  std::string fits =
      prefix + std::string(kMaxRequestBytes - prefix.size() - suffix.size(), 'x') + suffix + "\n";
  auto client = daemon.connect();
  // The send runs on its own thread, so a blocked send cannot stop the reply from being read
  // within the 60 s wait.
  std::thread writer([&] { client->send_all_bytes(fits); });
  Json reply = client->next(60s);
  writer.join();
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["ok"], true);

  auto over = daemon.connect();
  // With kMaxRequestBytes + 1 bytes and no newline among them, the line outgrows the limit and the
  // reader returns over_limit; the reply carries id 0, and then the connection is finished.
  std::string too_long(kMaxRequestBytes + 1, 'y');
  std::thread writer2([&] { over->send_all_bytes(too_long + "\n"); });
  Json refused = over->next(60s);
  EXPECT_EQ(refused["id"], 0);
  EXPECT_EQ(refused["error"], "request exceeds the 16777216-byte limit");
  EXPECT_TRUE(over->closed_within(20s));
  over->hang_up();  // the writer may still be blocked on the rest of the line
  writer2.join();
}

TEST(Connection, LaneKeys) {
  auto key = [](std::string json) { return lane_key(*wire::read_request(json)); };
  EXPECT_EQ(key(R"({"op":"ping"})"), "");
  // An empty session still names a session, so it still gets a lane.
  EXPECT_EQ(key(R"({"op":"ping","session":""})"), "session:");
  // A session takes precedence over the test provider.
  EXPECT_EQ(key(R"({"op":"test","session":"s","provider":"p"})"), "session:s");
  // A test with no provider shares the lane of an explicit "registry" test.
  EXPECT_EQ(key(R"({"op":"test"})"), "test:registry");
  EXPECT_EQ(key(R"({"op":"test","provider":"registry"})"), "test:registry");
  EXPECT_EQ(key(R"({"op":"test","provider":"a"})"), "test:a");
  EXPECT_EQ(key(R"({"op":"account"})"), "account:");
  EXPECT_EQ(key(R"({"op":"account","provider":"claude-code-cli"})"), "account:claude-code-cli");
  // Only test and account requests get a provider lane; any other op has none.
  EXPECT_EQ(key(R"({"op":"dial","provider":"x"})"), "");
}

TEST(Connection, RequestsOfOneSessionRunInOrderAndOthersBesideThem) {
  DaemonHarness daemon;
  auto a = daemon.fakes.add("a");
  a->with([](ScriptedProvider& p) { return p.autoreply = false; });
  auto client = daemon.connect();
  ASSERT_EQ(client->request(testing::open_request(1, "s", "a"))["ok"], true);
  // Fifty sends on one lane: their replies come back in line order.
  for (int i = 0; i < 50; ++i) {
    client->send_line(dump_json(Json{
        {"id", 100 + i}, {"op", "send"}, {"session", "s"}, {"text", "m" + std::to_string(i)}}));
  }
  std::vector<int64_t> ids;
  while (ids.size() < 50) {
    Json line = client->next();
    ASSERT_FALSE(line.is_null());
    // Lines with a "stream" key are not replies and are skipped. Order holds because all fifty
    // sends share the lane "session:s", with tickets 0 through 49.
    if (!line.contains("stream")) ids.push_back(line["id"]);
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], 100 + i);
}

TEST(Connection, TheLimiterAdmitsAtMostItsLimitAndDrainWaits) {
  RequestLimiter limiter(2);
  EXPECT_TRUE(limiter.take_slot());
  EXPECT_TRUE(limiter.take_slot());
  std::atomic<bool> third{false};
  // Both slots are taken, so this call blocks until give_back frees one.
  std::thread waiter([&] { third = limiter.take_slot(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third);
  limiter.give_back();
  waiter.join();
  EXPECT_TRUE(third);
  std::atomic<bool> drained{false};
  std::thread drainer([&] {
    drain_requests(limiter);
    drained = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(drained);
  // drain_requests has closed the limiter, so this returns false without waiting.
  EXPECT_FALSE(limiter.take_slot());  // closed: refused at once
  limiter.give_back();
  // These two give_back calls bring in_flight to 0, which lets the drain return.
  limiter.give_back();
  drainer.join();
  EXPECT_TRUE(drained);
}

}  // namespace
}  // namespace parley
