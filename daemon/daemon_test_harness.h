// For the daemon's tests: a registry and request limiter of their own, and clients that
// speak to serve_connection over socket pairs, in-process. Every session a test opens is
// stopped when the harness goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/engine_test_support.h"
#include "core/shared/shutdown_notice.h"
#include "core/shared/test_home.h"
#include "daemon/connection.h"
#include "daemon/live_sessions.h"
#include "daemon/socket_pair_test_util.h"

namespace parley::testing {

// One client connection: sends lines, reads replies and frames in arrival order.
class TestClient {
 public:
  explicit TestClient(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}

  void send_line(const std::string& line) { ASSERT_TRUE(send_all_bytes(line + "\n")); }
  bool send_all_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line, parsed (null on time-out or end of stream).
  Json next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return reader_.next_json(timeout);
  }

  // Sends a request and returns its reply; frames read meanwhile are kept in `frames`.
  Json request(Json request) {
    int64_t id = request.value("id", int64_t{0});
    send_line(dump_json(request));
    return reply_to(id);
  }

  // Reads up to the reply with this id (null on time-out or end of stream); frames read
  // meanwhile are kept in `frames`, other replies dropped.
  Json reply_to(int64_t id) {
    for (;;) {
      Json line = next();
      if (line.is_null()) return line;
      if (line.contains("stream")) {
        frames.push_back(std::move(line));
      } else if (line.value("id", int64_t{-1}) == id) {
        return line;
      }
    }
  }

  // Reads frames until `count` have been kept in total (or a time-out).
  bool wait_frames(size_t count) {
    while (frames.size() < count) {
      Json line = next();
      if (line.is_null()) return false;
      if (line.contains("stream")) frames.push_back(std::move(line));
    }
    return true;
  }

  bool closed_within(std::chrono::milliseconds timeout) { return reader_.closed_within(timeout); }
  void hang_up() { fd_.reset(); }
  int fd() const { return fd_.get(); }

  std::vector<Json> frames;

 private:
  UniqueFd fd_;
  LineReader reader_;
};

class DaemonHarness {
 public:
  DaemonHarness() {
    registry = std::make_shared<Registry>("2026-01-31T12:00:00.000Z",
                                          EngineKnobs{.extra_runners = fakes.maker()});
    limiter = std::make_shared<RequestLimiter>();
  }
  // A shutdown a test asked for gave the process-wide notice: the next test's daemon must not
  // begin with it.
  ~DaemonHarness() {
    shutdown_registry(*registry);
    withdraw_shutdown_notice();
  }

  std::unique_ptr<TestClient> connect() {
    auto [daemon_end, client_end] = socket_pair();
    std::thread(serve_connection, registry, limiter, next_id++,
                connection_socket(std::move(daemon_end)).value())
        .detach();
    return std::make_unique<TestClient>(std::move(client_end));
  }

  TempHome home;
  ScriptedProviders fakes;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<RequestLimiter> limiter;
  uint64_t next_id = 1;
};

// An `open` request for a session answered by the scripted provider `provider`.
inline Json open_request(int64_t id, const std::string& session, const std::string& provider) {
  Json model = {{"how", "model"}, {"provider", provider}, {"model", "m"}};
  return Json{{"id", id},
              {"op", "open"},
              {"session", session},
              {"providers", Json::array({provider})},
              {"value", Json::array({Json{{"what", "model"}, {"value", model}}})}};
}

}  // namespace parley::testing
