#include "client/socket_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "client/connection.h"
#include "client/json_value.h"
#include "client/wire.h"
#include "core/shared/wire_keys.h"

namespace parley {

void route_line(Connection& connection, std::string_view line) {
  auto value = parse_json_value(line);
  if (!value) return;
  if (value->is_object() && value->contains(wire_keys::kStream)) {
    auto frame = frame_from_value(*value);
    if (!frame) return;
    std::lock_guard lock(connection.listeners_lock);
    auto session = connection.listeners.find(frame->session);
    if (session == connection.listeners.end()) return;
    for (auto listener = session->second.begin(); listener != session->second.end();) {
      // A listener whose receiver is gone refuses the copy and is dropped; the session's
      // entry stays even when it becomes empty.
      if (listener->second.send(*frame)) {
        ++listener;
      } else {
        listener = session->second.erase(listener);
      }
    }
    return;
  }
  auto reply = reply_from_value(*value);
  if (!reply) return;
  MailSender<ReplyItem> waiter;
  {
    std::lock_guard lock(connection.pending_lock);
    auto found = connection.pending.find(static_cast<std::uint64_t>(reply->id));
    if (reply->id <= 0 || found == connection.pending.end()) return;  // nobody waits for it
    waiter = std::move(found->second);
    connection.pending.erase(found);
  }
  waiter.send(std::move(*reply));
}

void reader_loop(std::weak_ptr<Connection> weak, OwnedFd socket) {
  try {
    char buffer[8192];
    std::string pending;  // bytes read but not yet handled
    size_t start = 0;     // where the next line begins in `pending`
    size_t scanned = 0;   // how far `pending` has been searched for a line feed
    bool ended = false;
    while (true) {
      size_t newline;
      while (true) {
        newline = pending.find('\n', scanned);
        if (newline != std::string::npos || ended) break;
        scanned = pending.size();
        if (start > 0) {  // drop handled lines before reading more
          pending.erase(0, start);
          scanned -= start;
          start = 0;
        }
        ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ended = true;  // end of stream or a read error
          break;
        }
        pending.append(buffer, static_cast<size_t>(n));
      }
      std::string current;
      if (newline != std::string::npos) {
        current = pending.substr(start, newline - start);
        start = scanned = newline + 1;
        if (current.ends_with('\r')) current.pop_back();
      } else if (start < pending.size()) {
        current = pending.substr(start);  // a last line without its line feed is still handled
        start = scanned = pending.size();
      } else {
        break;
      }
      if (!utf8_valid(current)) break;
      auto connection = weak.lock();
      if (!connection) return;  // torn down: nobody is left to tell
      route_line(*connection, current);
    }
    socket.reset();
    if (auto connection = weak.lock()) mark_dead(*connection);
  } catch (...) {
    // Nothing may escape a thread body; a reader that fails ends like a closed stream.
    if (auto connection = weak.lock()) mark_dead(*connection);
  }
}

std::expected<void, std::string> start_socket_reader(const std::shared_ptr<Connection>& connection,
                                                     OwnedFd socket) {
  try {
    std::thread reader(
        [weak = std::weak_ptr<Connection>(connection), fd = std::move(socket)]() mutable {
          name_this_thread("basalt-parley:reader");
          reader_loop(std::move(weak), std::move(fd));
        });
    reader.detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace parley
