// The connection as a client uses it: the handshake, requests and their replies, time-outs
// and refusals, against a scripted daemon.
#include "client/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/scripted_daemon_test_util.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::id_of;
using testing::op;
using testing::Peer;
using testing::reply;
using testing::ScriptedDaemon;

// The ping takes id 1, so the status request goes out as id 2, encoded exactly as shown, and the
// next request as id 3. A reply with ok true and no result comes back as a null result.
TEST(Connection, HandshakeAndRequestIds) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto line = peer.read_line();
    EXPECT_EQ(line.value_or(""), R"({"id":2,"op":"status","session":"s"})");
    peer.write(reply(2, R"({"x":1})"));
    line = peer.read_line();
    EXPECT_EQ(id_of(line.value_or("")), 3);
    peer.write(R"({"id":3,"ok":true})"
               "\n");
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection) << error_text(connection.error());
  auto status = request(**connection, op("status", "s"), 5);
  ASSERT_TRUE(status) << error_text(status.error());
  EXPECT_EQ((*status)["x"], 1);
  auto empty = request(**connection, op("sessions"), 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
  daemon.finish();
}

// Covers three refusals: a daemon that answers the ping with protocol 2, a ping reply that lacks a
// required field, and a path where nothing listens.
TEST(Connection, RefusesAnotherProtocolAndUnreadablePing) {
  {
    ScriptedDaemon daemon;
    daemon.serve([](Peer& peer) { peer.answer_ping(2); });
    auto connection = connect(daemon.path());
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, ClientError::Kind::Protocol);
    EXPECT_EQ(error_text(connection.error()),
              "parley protocol mismatch: this client speaks 1, but the running daemon speaks 2; "
              "stop the old daemon and retry");
  }
  {
    ScriptedDaemon daemon;
    daemon.serve([](Peer& peer) {
      // Reads the ping line and answers it by hand with id 1, the ping's id, but without a version
      // field.
      peer.read_line();
      peer.write(reply(1, R"({"protocol":1})"));
    });
    auto connection = connect(daemon.path());
    ASSERT_FALSE(connection);
    EXPECT_EQ(error_text(connection.error()),
              "bad ping reply from daemon: missing field `version`");
  }
  auto nobody = connect("/tmp/bpc-nobody-listens-here");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(
      error_text(nobody.error()),
      "cannot connect to /tmp/bpc-nobody-listens-here: No such file or directory (os error 2)");
}

// The request allows 1 s but the daemon answers only after 1.3 s, so the request times out and
// forgets its waiter. The late reply with the old id must then be dropped, so that the next
// request gets "fresh" rather than "late".
TEST(Connection, TimeOutThenLateReplyIsDropped) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto late = peer.read_line();
    std::this_thread::sleep_for(1300ms);
    peer.write(reply(id_of(late.value_or("")), "\"late\""));
    auto next = peer.read_line();
    peer.write(reply(id_of(next.value_or("")), "\"fresh\""));
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto slow = request(**connection, op("status", "s"), 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ClientError::Kind::TimedOut);
  EXPECT_EQ(error_text(slow.error()), "status got no answer in 1s");
  EXPECT_EQ(request(**connection, op("status", "s"), 5).value_or("fail"), "fresh");
  daemon.finish();
}

// A reply with ok false shows the daemon's error text as it is. A reply with ok false and no error
// falls back to "<op> failed".
TEST(Connection, DaemonRefusalsCarryTheirText) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto id = id_of(peer.read_line().value_or(""));
    peer.write(R"({"id":)" + std::to_string(id) +
               R"(,"ok":false,"error":"session s is not open; open it first"})"
               "\n");
    id = id_of(peer.read_line().value_or(""));
    peer.write(R"({"id":)" + std::to_string(id) +
               R"(,"ok":false})"
               "\n");
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto refused = request(**connection, op("status", "s"), 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Daemon);
  EXPECT_EQ(error_text(refused.error()), "session s is not open; open it first");
  EXPECT_EQ(error_text(request(**connection, op("stop", "s"), 5).error()), "stop failed");
  daemon.finish();
}

// The peer end is closed before anything is sent, so the send fails with a broken pipe.
// MSG_NOSIGNAL makes this an error instead of a SIGPIPE that would end the test process. The first
// failure marks the connection dead, and the second write returns Gone without touching the
// socket.
TEST(Connection, WritingToAClosedPeerIsAnErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ::close(ends[1]);
  Connection connection(ends[0]);
  Request status = op("status", "s");
  // write_request_line sends the id as given, because only request assigns ids; the connection
  // here is built directly, without a reader thread.
  status.id = 5;
  auto written = write_request_line(connection, status);
  ASSERT_FALSE(written);
  EXPECT_EQ(error_text(written.error()), "could not send status: Broken pipe (os error 32)");
  EXPECT_FALSE(connection.alive.load());
  EXPECT_EQ(write_request_line(connection, status).error().kind, ClientError::Kind::Gone);
}

}  // namespace
}  // namespace parley
