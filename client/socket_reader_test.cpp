// The reader thread: replies routed to their waiters however the lines are cut, lines that
// are no reply dropped, the end of the stream failing every waiter, frames to their listeners.
#include "client/socket_reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client/scripted_daemon_test_util.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::frame_for;
using testing::id_of;
using testing::op;
using testing::Peer;
using testing::reply;
using testing::ScriptedDaemon;

// The two concurrent requests can take ids 2 and 3 in either order, because each is numbered when
// its thread writes it (the ping has id 1). The script therefore matches them by op name, and it
// answers sessions first with a frame for an unknown session in between, so the client must route
// by id and not by order.
TEST(SocketReader, RepliesSplitAcrossReadsAndSeveralInOneRead) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto first = peer.read_line();
    auto second = peer.read_line();
    ASSERT_TRUE(first && second);
    // status_id is taken from whichever line mentions "status", and the other id goes to sessions;
    // if status was written second with id 3, sessions_id is 2.
    std::int64_t status_id = id_of(first->find("status") != std::string::npos ? *first : *second);
    std::int64_t sessions_id = status_id == 2 ? 3 : 2;
    // Both replies and a frame nobody listens to, in one write.
    peer.write(reply(sessions_id, "\"sessions\"") + frame_for("nobody", "x") +
               reply(status_id, "\"status\""));
    auto third = peer.read_line();
    ASSERT_TRUE(third);
    // The third request starts only after the first two are answered, so its id is read from its
    // line rather than assumed.
    std::string split = reply(id_of(*third), "\"split\"");
    // One byte per write with a 1 ms pause makes the reader assemble the reply from many recv
    // calls, which exercises its start and scanned bookkeeping.
    for (char c : split) {
      peer.write(std::string_view(&c, 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto status =
      std::async(std::launch::async, [&] { return request(**connection, op("status", "s"), 5); });
  auto sessions =
      std::async(std::launch::async, [&] { return request(**connection, op("sessions"), 5); });
  EXPECT_EQ(status.get().value_or("fail"), "status");
  EXPECT_EQ(sessions.get().value_or("fail"), "sessions");
  EXPECT_EQ(request(**connection, op("ping"), 5).value_or("fail"), "split");
  daemon.finish();
}

// The daemon closes only after reading both requests, so both waiters are pending when the stream
// ends; their 60-second limits mean only the close can end them within the test.
TEST(SocketReader, DaemonClosingFailsEveryWaiterAtOnce) {
  ScriptedDaemon daemon;
  std::promise<void> both_read;
  daemon.serve([&](Peer& peer) {
    peer.answer_ping();
    peer.read_line();
    peer.read_line();
    both_read.set_value();
    peer.close();
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto a =
      std::async(std::launch::async, [&] { return request(**connection, op("status", "a"), 60); });
  auto b =
      std::async(std::launch::async, [&] { return request(**connection, op("status", "b"), 60); });
  both_read.get_future().wait();
  for (auto* waiter : {&a, &b}) {
    auto result = waiter->get();
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()), "the parley daemon went away");
  }
  // Once the reader has marked the connection dead, a new request fails as Gone instead of waiting
  // for a reply.
  auto after = request(**connection, op("ping"), 60);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ClientError::Kind::Gone);
  daemon.finish();
}

TEST(SocketReader, BytesThatAreNotUtf8EndTheReader) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    peer.read_line();
    // The byte 0xff never occurs in UTF-8, so the reader stops at this line without parsing it.
    peer.write("{\"id\":2,\"ok\":true,\"result\":\"\xff\"}\n");
    // The socket stays open for up to 2 s after the bad line, so the Gone error cannot come from
    // the end of the stream.
    peer.read_line(2000ms);  // holds the socket open: only the bad line may end the reader
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto result = request(**connection, op("status", "s"), 60);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::Gone);
  daemon.finish();
}

// Every line before the last must be dropped without answering the request: an empty line, plain
// text, text after a JSON value, a reply with id 0 (route_line wants an id above 0), and an object
// with a stream key that goes down the frame path even though it carries the live id.
TEST(SocketReader, IgnoresLinesThatAreNoReplyAndReadsLongOnes) {
  ScriptedDaemon daemon;
  std::string long_text(100000, 'x');
  daemon.serve([&](Peer& peer) {
    peer.answer_ping();
    auto id = std::to_string(id_of(peer.read_line().value_or("")));
    peer.write("\n");
    peer.write("hello\n");
    peer.write("{} x\n");
    peer.write(R"({"id":0,"ok":true,"result":"id zero"})"
               "\n");
    peer.write(R"({"stream":"event","id":)" + id +
               R"(,"ok":true,"result":"not a reply"})"
               "\n");
    // The test expects this array to be taken as the reply. Its 100000 bytes exceed the reader's
    // 8192-byte buffer, and its trailing carriage return is stripped before parsing.
    peer.write("[" + id + ",true,\"" + long_text + "\",null]\r\n");
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto result = request(**connection, op("status", "s"), 5);
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_EQ(result->get<std::string>(), long_text);
  daemon.finish();
}

// route_line is driven directly with no reader thread; the socket pair only gives the Connection a
// descriptor.
TEST(SocketReader, FrameReachesEveryLiveListenerAndDropsTheDeadOnes) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Connection connection(ends[0]);
  auto [first_sender, first] = make_mailbox<Frame>();
  auto [second_sender, second] = make_mailbox<Frame>();
  connection.listeners["s"].emplace(1, first_sender);
  connection.listeners["s"].emplace(2, second_sender);
  // With its receiver closed, the second listener's send returns false, so the first route_line
  // erases it.
  second.close();
  std::string line = frame_for("s", "both");
  // The trailing line feed is removed because route_line takes a line without its line end.
  line.pop_back();
  route_line(connection, line);
  EXPECT_EQ(first.receive()->event->text, "both");
  ASSERT_EQ(connection.listeners.count("s"), 1u);
  EXPECT_EQ(connection.listeners["s"].size(), 1u);
  first.close();
  route_line(connection, line);
  ASSERT_EQ(connection.listeners.count("s"), 1u);  // the session's entry stays, empty
  EXPECT_TRUE(connection.listeners["s"].empty());
  ::close(ends[1]);
}

}  // namespace
}  // namespace parley
