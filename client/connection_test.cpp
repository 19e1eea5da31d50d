// The connection, its reader thread and live sessions against a scripted daemon: a real
// Unix socket whose other end a test thread drives line by line.
#include "client/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client/live_session.h"
#include "client/socket_reader.h"

namespace parley {
namespace {

using namespace std::chrono_literals;

const char* const kSnapshot =
    R"({"ask":{"how":"key","key":"code"},"cwd":"/w","effort":"","in_turn":false,"model":"m",)"
    R"("provider":"t1","providers":["t1"],"queued":0,"seq":4,"session":"SESSION","status":"waiting"})";

std::string snapshot_for(const std::string& session) {
  std::string text = kSnapshot;
  text.replace(text.find("SESSION"), 7, session);
  return text;
}

std::string frame_for(const std::string& session, const std::string& text) {
  return R"({"stream":"event","session":")" + session +
         R"(","event":{"v":1,"type":"text","text":")" + text + R"(","at":"t"},"snapshot":)" +
         snapshot_for(session) + "}\n";
}

std::string reply(std::int64_t id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":)" + result + "}\n";
}

std::string opened_reply(std::int64_t id, const std::string& session, int replayed) {
  return reply(id, R"({"listeners":1,"replayed":)" + std::to_string(replayed) + R"(,"session":")" +
                       session + R"(","snapshot":)" + snapshot_for(session) + "}");
}

// The id member of a request line the client wrote.
std::int64_t id_of(const std::string& line) {
  auto value = parse_json_value(line);
  return value && value->contains("id") ? (*value)["id"].get<std::int64_t>() : -1;
}

// The daemon's end of one connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { close(); }

  // The next line without its line feed; none at end of stream or after `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        lines.push_back(line);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads the connection's ping and answers it.
  void answer_ping(int protocol = 1) {
    auto line = read_line();
    EXPECT_EQ(line.value_or(""), R"({"id":1,"op":"ping"})");
    write(reply(1, R"({"home":"/h","pid":7,"protocol":)" + std::to_string(protocol) +
                       R"(,"started":"2026-01-31T12:00:00.000Z","version":"0.9.1"})"));
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<std::string> lines;  // every line read, in order

 private:
  int fd_;
  std::string buffer_;
};

// A listening socket in a short temporary directory; each `serve` accepts one connection
// and runs a script on it on its own thread.
class ScriptedDaemon {
 public:
  ScriptedDaemon() {
    char dir[] = "/tmp/bpc.XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/s";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
  }
  ~ScriptedDaemon() {
    if (server_.joinable()) server_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }

  void serve(std::function<void(Peer&)> script) {
    server_ = std::thread([this, script = std::move(script)] {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 5000) != 1) return;
      Peer peer(::accept(listener_, nullptr, nullptr));
      script(peer);
    });
  }

  // Waits for the script to end.
  void finish() {
    if (server_.joinable()) server_.join();
  }

 private:
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::thread server_;
};

// What the connection's tables hold, read under their own locks.
size_t listener_sessions(Connection& connection) {
  std::lock_guard lock(connection.listeners_lock);
  return connection.listeners.size();
}
size_t open_sessions(Connection& connection) {
  std::lock_guard lock(connection.open_sessions_lock);
  return connection.open_sessions.size();
}

Request op(std::string name, std::optional<std::string> session = std::nullopt) {
  Request request;
  request.op = std::move(name);
  if (session) request = request_with_session(std::move(request), *session);
  return request;
}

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

TEST(Connection, RepliesSplitAcrossReadsAndSeveralInOneRead) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto first = peer.read_line();
    auto second = peer.read_line();
    ASSERT_TRUE(first && second);
    std::int64_t status_id = id_of(first->find("status") != std::string::npos ? *first : *second);
    std::int64_t sessions_id = status_id == 2 ? 3 : 2;
    // Both replies and a frame nobody listens to, in one write.
    peer.write(reply(sessions_id, "\"sessions\"") + frame_for("nobody", "x") +
               reply(status_id, "\"status\""));
    auto third = peer.read_line();
    ASSERT_TRUE(third);
    std::string split = reply(id_of(*third), "\"split\"");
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

TEST(Connection, DaemonClosingFailsEveryWaiterAtOnce) {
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
  auto after = request(**connection, op("ping"), 60);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ClientError::Kind::Gone);
  daemon.finish();
}

TEST(Connection, BytesThatAreNotUtf8EndTheReader) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    peer.read_line();
    peer.write("{\"id\":2,\"ok\":true,\"result\":\"\xff\"}\n");
    peer.read_line(2000ms);  // holds the socket open: only the bad line may end the reader
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto result = request(**connection, op("status", "s"), 60);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::Gone);
  daemon.finish();
}

TEST(Connection, IgnoresLinesThatAreNoReplyAndReadsLongOnes) {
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
    peer.write("[" + id + ",true,\"" + long_text + "\",null]\r\n");
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto result = request(**connection, op("status", "s"), 5);
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_EQ(result->get<std::string>(), long_text);
  daemon.finish();
}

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

TEST(Connection, WritingToAClosedPeerIsAnErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ::close(ends[1]);
  Connection connection(ends[0]);
  Request status = op("status", "s");
  status.id = 5;
  auto written = write_request_line(connection, status);
  ASSERT_FALSE(written);
  EXPECT_EQ(error_text(written.error()), "could not send status: Broken pipe (os error 32)");
  EXPECT_FALSE(connection.alive.load());
  EXPECT_EQ(write_request_line(connection, status).error().kind, ClientError::Kind::Gone);
}

TEST(LiveSession, BacklogArrivesBeforeTheOpenReplyAndDetachReopens) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto open = peer.read_line().value_or("");
    EXPECT_EQ(
        open,
        R"({"id":2,"op":"open","session":"s","providers":["t1"],"cwd":"/w","from":0,"value":[]})");
    peer.write(frame_for("s", "one") + frame_for("s", "two") + frame_for("s", "three") +
               opened_reply(2, "s", 3));
    auto detach = peer.read_line().value_or("");
    EXPECT_EQ(detach, R"({"id":3,"op":"detach","session":"s"})");
    peer.write(reply(3, R"({"detached":"s"})"));
    auto again = peer.read_line().value_or("");
    peer.write(opened_reply(id_of(again), "s", 0));
    peer.read_line();  // the detach of the second handle's drop
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  OpenOptions options;
  options.providers = std::vector<std::string>{"t1"};
  options.cwd = "/w";
  options.from = 0;
  auto live = open_live_session(*connection, "s", options);
  ASSERT_TRUE(live) << error_text(live.error());
  EXPECT_EQ(live->opened().replayed, 3u);
  for (const char* text : {"one", "two", "three"}) {
    MailStatus status;
    auto frame = live->next_frame_within(0ms, status);
    ASSERT_TRUE(frame) << "frame " << text << " was not queued before the reply";
    EXPECT_EQ(frame->event->text, text);
  }
  auto twice = open_live_session(*connection, "s", options);
  ASSERT_FALSE(twice);
  EXPECT_EQ(error_text(twice.error()), "session s is already open on this client");
  ASSERT_TRUE(detach_live_session(*live));
  EXPECT_FALSE(live->attached());
  auto reopened = open_live_session(*connection, "s", options);
  EXPECT_TRUE(reopened) << error_text(reopened.error());
  // The daemon joins last, after the handles dropped and detached.
}

TEST(LiveSession, SettingsAreSentInOrderValueBeforeWhat) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto open = peer.read_line().value_or("");
    EXPECT_EQ(
        open,
        R"({"id":2,"op":"open","session":"s","from":-1,"value":[{"value":{"how":"key","key":"code"},"what":"model"},{"value":null,"what":"cwd"}]})");
    peer.write(opened_reply(2, "s", 0));
    peer.read_line();
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  OpenOptions options;
  options.settings.emplace_back("model", Json{{"how", "key"}, {"key", "code"}});
  options.settings.emplace_back("cwd", nullptr);
  EXPECT_TRUE(open_live_session(*connection, "s", options));
  daemon.finish();
}

TEST(LiveSession, DroppingAnAttachedHandleWritesExactlyOneDetach) {
  ScriptedDaemon daemon;
  std::vector<std::string> seen;
  daemon.serve([&](Peer& peer) {
    peer.answer_ping();
    peer.read_line();
    peer.write(opened_reply(2, "s", 0));
    while (peer.read_line()) {
    }
    seen = peer.lines;
  });
  {
    auto connection = connect(daemon.path());
    ASSERT_TRUE(connection);
    auto live = open_live_session(*connection, "s", OpenOptions{});
    ASSERT_TRUE(live);
    { auto dropped = std::move(*live); }  // returns without waiting for an answer
    EXPECT_EQ(listener_sessions(**connection), 0u);
    EXPECT_EQ(open_sessions(**connection), 0u);
  }
  daemon.finish();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], R"({"id":3,"op":"detach","session":"s"})");
}

TEST(LiveSession, RefusedOpenLeavesNoListenerAndNoOpenSession) {
  ScriptedDaemon daemon;
  std::vector<std::string> seen;
  daemon.serve([&](Peer& peer) {
    peer.answer_ping();
    auto id = id_of(peer.read_line().value_or(""));
    peer.write(R"({"id":)" + std::to_string(id) +
               R"(,"ok":false,"error":"invalid session id: it cannot be empty"})"
               "\n");
    id = id_of(peer.read_line().value_or(""));
    peer.write(R"({"id":)" + std::to_string(id) +
               R"(,"ok":true,"result":{"replayed":"x"}})"
               "\n");
    seen = peer.lines;
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto refused = open_live_session(*connection, "s", OpenOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "invalid session id: it cannot be empty");
  auto unreadable = open_live_session(*connection, "s", OpenOptions{});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ClientError::Kind::Protocol);
  EXPECT_EQ(error_text(unreadable.error()).rfind("bad open reply from daemon: ", 0), 0u);
  EXPECT_EQ(listener_sessions(**connection), 0u);
  EXPECT_EQ(open_sessions(**connection), 0u);
  daemon.finish();
  EXPECT_EQ(seen.size(), 3u);  // ping and two opens; no detach for a session never opened
}

TEST(LiveSession, LostConnectionClosesFramesAfterTheQueuedOnes) {
  ScriptedDaemon daemon;
  std::vector<std::string> seen;
  daemon.serve([&](Peer& peer) {
    peer.answer_ping();
    peer.read_line();
    peer.write(opened_reply(2, "s", 0) + frame_for("s", "last words"));
    peer.close();
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto live = open_live_session(*connection, "s", OpenOptions{});
  ASSERT_TRUE(live);
  auto frame = live->next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event->text, "last words");
  EXPECT_FALSE(live->next_frame());
  EXPECT_FALSE((*connection)->alive.load());
  daemon.finish();
}

TEST(LiveSession, EachHandleSeesOnlyItsOwnSession) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    peer.write(opened_reply(id_of(peer.read_line().value_or("")), "a", 0));
    peer.write(opened_reply(id_of(peer.read_line().value_or("")), "b", 0));
    peer.write(frame_for("a", "a1") + frame_for("b", "b1") + frame_for("a", "a2") +
               frame_for("c", "c1"));
    peer.read_line();
    peer.read_line();
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto a = open_live_session(*connection, "a", OpenOptions{});
  auto b = open_live_session(*connection, "b", OpenOptions{});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->next_frame()->event->text, "a1");
  EXPECT_EQ(a->next_frame()->event->text, "a2");
  EXPECT_EQ(b->next_frame()->event->text, "b1");
  MailStatus status;
  EXPECT_FALSE(b->next_frame_within(100ms, status));
  EXPECT_EQ(status, MailStatus::timed_out);
  // The daemon joins last, after the handles dropped and detached.
}

TEST(LiveSession, FailedDetachMarksTheConnectionDead) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    peer.write(opened_reply(id_of(peer.read_line().value_or("")), "s", 0));
    auto id = id_of(peer.read_line().value_or(""));
    peer.write(R"({"id":)" + std::to_string(id) +
               R"(,"ok":false,"error":"no"})"
               "\n");
    peer.read_line(1000ms);
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto live = open_live_session(*connection, "s", OpenOptions{});
  ASSERT_TRUE(live);
  auto detached = detach_live_session(*live);
  ASSERT_FALSE(detached);
  EXPECT_EQ(error_text(detached.error()), "no");
  EXPECT_FALSE((*connection)->alive.load());
  EXPECT_EQ(request(**connection, op("ping"), 5).error().kind, ClientError::Kind::Gone);
  daemon.finish();
}

TEST(SocketReader, FrameReachesEveryLiveListenerAndDropsTheDeadOnes) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Connection connection(ends[0]);
  auto [first_sender, first] = make_mailbox<Frame>();
  auto [second_sender, second] = make_mailbox<Frame>();
  connection.listeners["s"].emplace(1, first_sender);
  connection.listeners["s"].emplace(2, second_sender);
  second.close();
  std::string line = frame_for("s", "both");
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
