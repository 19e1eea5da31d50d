/*
 * Manages one client's attachment to a daemon session. Opening reserves the session name in the
 * connection's open_sessions set and files a mailbox sender under listeners[session][listener_id]
 * for the reader thread. Only then does it send "open". The handle keeps the receiving end through
 * a ListenerRegistration. Detaching or dropping the handle removes both entries, and the
 * registration's destructor removes the listener again if the connection still exists, which also
 * cleans up after a failed open.
 */
#include "client/live_session.h"

#include "core/shared/wire_keys.h"

namespace parley {

void remove_listener(Connection& connection, const std::string& session,
                     std::uint64_t listener_id) {
  // Declared before the lock_guard, so it is destroyed after the guard releases the lock.
  MailSender<Frame> dropped;  // closed outside the lock
  std::lock_guard lock(connection.listeners_lock);
  auto found = connection.listeners.find(session);
  // An unknown session or listener id is a no-op. Removing twice, first by unregister and then by
  // the registration's destructor, is therefore harmless.
  if (found == connection.listeners.end()) return;
  if (auto listener = found->second.find(listener_id); listener != found->second.end()) {
    dropped = std::move(listener->second);
    found->second.erase(listener);
  }
  // An emptied session entry is erased, so listeners holds only sessions that still have
  // listeners.
  if (found->second.empty()) connection.listeners.erase(found);
}

ListenerRegistration::ListenerRegistration(std::string session, std::uint64_t listener_id,
                                           MailReceiver<Frame> frames,
                                           std::weak_ptr<Connection> connection)
    : session_(std::move(session)),
      listener_id_(listener_id),
      frames_(std::move(frames)),
      connection_(std::move(connection)) {}

ListenerRegistration::~ListenerRegistration() {
  // Once the connection is gone the weak_ptr cannot lock, and there is nothing left to remove.
  if (auto connection = connection_.lock()) remove_listener(*connection, session_, listener_id_);
}

LiveSessionHandle::LiveSessionHandle(ListenerRegistration registration, Opened opened,
                                     std::shared_ptr<Connection> connection)
    : opened_(std::move(opened)), connection_(std::move(connection)) {
  registration_.emplace(std::move(registration));
}

void LiveSessionHandle::unregister() {
  // After detach_live_session has unregistered, the destructor sees attached_ false and sends no
  // second detach.
  if (!attached_) return;
  attached_ = false;
  remove_listener(*connection_, registration_->session(), registration_->listener_id());
  std::lock_guard lock(connection_->open_sessions_lock);
  connection_->open_sessions.erase(opened_.session);
}

LiveSessionHandle::~LiveSessionHandle() {
  if (!connection_) return;  // moved from
  if (attached_) {
    Request detach;
    detach.op = wire_keys::kOpDetach;
    detach = request_with_session(std::move(detach), opened_.session);
    // The id comes from the same counter as every other request, so this unanswered reply cannot
    // match another request's waiter.
    detach.id = static_cast<std::int64_t>(connection_->next_request_id.fetch_add(1));
    // Nobody waits for the answer: the reader drops it.
    (void)write_request_line(*connection_, detach);
    // Runs even when the write failed, so the local entries are cleared whatever happened on the
    // wire.
    unregister();
  }
  // Reset while connection_ is still held, so the registration's weak_ptr can still lock when it
  // tidies up and closes the frame channel.
  registration_.reset();
  connection_.reset();
}

ClientResult<LiveSessionHandle> open_live_session(const std::shared_ptr<Connection>& connection,
                                                  const std::string& session,
                                                  const OpenOptions& options) {
  {
    std::lock_guard lock(connection->open_sessions_lock);
    // A false insert means this client already has the session open. The check comes before
    // anything is registered, so a duplicate leaves the existing handle's state untouched.
    if (!connection->open_sessions.insert(session).second) {
      return std::unexpected(ClientError::already_open(session));
    }
  }
  std::uint64_t listener_id = connection->next_listener_id.fetch_add(1);
  auto [sender, receiver] = make_mailbox<Frame>();
  {
    std::lock_guard lock(connection->listeners_lock);
    // Registered before the request is written, so backlog frames that arrive ahead of the reply
    // are routed to this receiver.
    connection->listeners[session].emplace(listener_id, std::move(sender));
  }
  // From here on, every early return destroys `registration` and so removes the listener.
  ListenerRegistration registration(session, listener_id, std::move(receiver), connection);

  Request open;
  open.op = wire_keys::kOpOpen;
  open = request_with_session(std::move(open), session);
  open.providers = options.providers;
  open.cwd = options.cwd;
  open.from = options.from;
  // Always an array, [] when there are no settings. Each setting becomes {"value":…,"what":…} in
  // the order given.
  open.value = Json::array();
  for (const auto& [what, value] : options.settings) {
    open.value.push_back(Json{{wire_keys::kValue, value}, {wire_keys::kWhat, what}});
  }

  // Undoes only the open_sessions reservation. The listener goes when `registration` is destroyed
  // on return.
  auto fail = [&](ClientError error) -> ClientResult<LiveSessionHandle> {
    {
      std::lock_guard lock(connection->open_sessions_lock);
      connection->open_sessions.erase(session);
    }
    return std::unexpected(std::move(error));  // the registration's drop removes the listener
  };
  auto result = request(*connection, std::move(open), kRequestSeconds);
  if (!result) return fail(result.error());
  auto opened = opened_from_value(*result);
  if (!opened) return fail(ClientError::make(ClientError::Kind::Protocol, opened.error()));
  // The defaulted move leaves the source registration's weak_ptr empty. Its destructor here
  // therefore removes nothing, and the listener stays with the handle.
  return LiveSessionHandle(std::move(registration), std::move(*opened), connection);
}

ClientResult<void> detach_live_session(LiveSessionHandle& handle) {
  Request detach;
  detach.op = wire_keys::kOpDetach;
  auto result = request(handle.connection(),
                        request_with_session(std::move(detach), handle.session()), kRequestSeconds);
  if (!result) {
    // A refused or failed detach leaves the attachment state unknown, so the whole connection is
    // given up.
    mark_dead(handle.connection());
    return std::unexpected(result.error());
  }
  // Unregistering only after the daemon's answer keeps the listener in place until then.
  handle.unregister();
  return {};
}

}  // namespace parley
