// A session opened on a connection: the daemon replays its backlog and then pushes every
// new event as a frame, which the reader thread puts into this handle's frame channel.
// Used by the chat, send and logs commands. The session itself lives on in the daemon
// after the handle lets go; only this client's attachment ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/connection.h"

namespace parley {

// What `open` carries besides the session name.
struct OpenOptions {
  std::vector<std::pair<std::string, Json>> settings;  // applied in this order
  std::optional<std::vector<std::string>> providers;
  std::optional<std::string> cwd;
  std::int64_t from = -1;  // replay start; negative replays nothing already logged
};

// One registered listener. Dropping it removes the listener from the connection (if the
// connection still exists) and closes the frame channel.
class ListenerRegistration {
 public:
  ListenerRegistration(std::string session, std::uint64_t listener_id, MailReceiver<Frame> frames,
                       std::weak_ptr<Connection> connection);
  ListenerRegistration(ListenerRegistration&&) noexcept = default;
  ListenerRegistration& operator=(ListenerRegistration&&) = delete;
  ~ListenerRegistration();

  const std::string& session() const { return session_; }
  std::uint64_t listener_id() const { return listener_id_; }
  MailReceiver<Frame>& frames() { return frames_; }

 private:
  std::string session_;
  std::uint64_t listener_id_;
  MailReceiver<Frame> frames_;
  std::weak_ptr<Connection> connection_;
};

// An open session. Owned by one command on its thread; move-only. Its drop, while still
// attached, writes a "detach" without waiting for the answer.
class LiveSessionHandle {
 public:
  LiveSessionHandle(ListenerRegistration registration, Opened opened,
                    std::shared_ptr<Connection> connection);
  LiveSessionHandle(LiveSessionHandle&&) noexcept = default;
  LiveSessionHandle& operator=(LiveSessionHandle&&) = delete;
  ~LiveSessionHandle();

  const Opened& opened() const { return opened_; }
  const std::string& session() const { return opened_.session; }
  Connection& connection() { return *connection_; }
  bool attached() const { return attached_; }

  // The next frame, blocking; none once the frame channel has closed (the connection was
  // lost or the handle let go) and every queued frame has been taken.
  std::optional<Frame> next_frame() { return registration_->frames().receive(); }

  // The next frame if one comes within `wait`; `status` tells a time-out from the end.
  std::optional<Frame> next_frame_within(std::chrono::milliseconds wait, MailStatus& status) {
    return registration_->frames().receive_until(std::chrono::steady_clock::now() + wait, status);
  }

  // Clears `attached`, removes the listener and the session from the open set.
  void unregister();

 private:
  std::optional<ListenerRegistration> registration_;
  Opened opened_;
  std::shared_ptr<Connection> connection_;
  bool attached_ = true;
};

// Opens the session (120 s): registers the listener first, so the backlog the daemon
// writes before its reply already has somewhere to go.
ClientResult<LiveSessionHandle> open_live_session(const std::shared_ptr<Connection>& connection,
                                                  const std::string& session,
                                                  const OpenOptions& options);

// Sends "detach" and waits for its answer (120 s). Any failure marks the connection dead.
ClientResult<void> detach_live_session(LiveSessionHandle& handle);

// Removes one listener; drops the session's entry when it is left empty.
void remove_listener(Connection& connection, const std::string& session, std::uint64_t listener_id);

}  // namespace parley
