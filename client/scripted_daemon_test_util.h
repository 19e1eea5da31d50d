// For the client's tests: a scripted daemon, a real Unix socket whose other end a test
// thread drives line by line, and the replies and frames such a daemon writes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection.h"

namespace parley::testing {

using namespace std::chrono_literals;

inline constexpr const char* kSnapshot =
    R"({"ask":{"how":"key","key":"code"},"cwd":"/w","effort":"","in_turn":false,"model":"m",)"
    R"("provider":"t1","providers":["t1"],"queued":0,"seq":4,"session":"SESSION","status":"waiting"})";

inline std::string snapshot_for(const std::string& session) {
  std::string text = kSnapshot;
  text.replace(text.find("SESSION"), 7, session);
  return text;
}

inline std::string frame_for(const std::string& session, const std::string& text) {
  return R"({"stream":"event","session":")" + session +
         R"(","event":{"v":1,"type":"text","text":")" + text + R"(","at":"t"},"snapshot":)" +
         snapshot_for(session) + "}\n";
}

inline std::string reply(std::int64_t id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":)" + result + "}\n";
}

inline std::string opened_reply(std::int64_t id, const std::string& session, int replayed) {
  return reply(id, R"({"listeners":1,"replayed":)" + std::to_string(replayed) + R"(,"session":")" +
                       session + R"(","snapshot":)" + snapshot_for(session) + "}");
}

// The id member of a request line the client wrote.
inline std::int64_t id_of(const std::string& line) {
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
inline size_t listener_sessions(Connection& connection) {
  std::lock_guard lock(connection.listeners_lock);
  return connection.listeners.size();
}
inline size_t open_sessions(Connection& connection) {
  std::lock_guard lock(connection.open_sessions_lock);
  return connection.open_sessions.size();
}

inline Request op(std::string name, std::optional<std::string> session = std::nullopt) {
  Request request;
  request.op = std::move(name);
  if (session) request = request_with_session(std::move(request), *session);
  return request;
}

}  // namespace parley::testing
