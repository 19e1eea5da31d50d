#include "daemon/live_sessions.h"

#include <fmt/format.h>

#include "core/providers/codex_app_server/appserver.h"
#include "core/session/event_log.h"
#include "daemon/wire.h"

namespace parley {
namespace {

using Clock = std::chrono::steady_clock;

std::string closed_while_opening(const std::string& id) {
  return fmt::format("connection closed while session {} was being opened", id);
}

std::string stopped_while_opening(const std::string& id) {
  return fmt::format("session {} stopped while it was being opened", id);
}

// Removes every listener of the connection; under the listener lock.
void remove_connection(ListenerList& list, uint64_t connection_id) {
  std::erase_if(list.listeners,
                [&](const auto& listener) { return listener->link->id() == connection_id; });
}

// Under the listener lock.
void mark_idle_now(LiveEntry& entry) {
  std::lock_guard idle(entry.idle_lock);
  entry.idle_since = Clock::now();
}

// Offers one replayed line, retrying while the queue is full for up to kReplayFrameWait.
// False when the connection was closed (by the client, or here because it would not read).
bool offer_replayed(ClientLink& link, std::string line) {
  auto deadline = Clock::now() + kReplayFrameWait;
  for (;;) {
    Offer offer = link.offer_line(line);
    if (offer == Offer::taken) return true;
    auto now = Clock::now();
    if (offer == Offer::disconnected || now >= deadline) {
      close_connection(link);
      return false;
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(2), deadline - now));
    if (!link.open()) return false;
  }
}

}  // namespace

LiveEntry::LiveEntry(SessionHandle handle, std::shared_ptr<ListenerList> listeners,
                     std::thread thread)
    : handle(std::move(handle)), listeners(std::move(listeners)), thread(std::move(thread)) {}

LiveEntry::~LiveEntry() {
  // Every entry is stopped (and its thread joined) before it is let go; a thread left over
  // here would end the process if destroyed joinable.
  if (thread.joinable()) thread.detach();
}

std::shared_ptr<std::mutex> session_gate(Registry& registry, const std::string& id) {
  std::lock_guard lock(registry.gates_lock);
  auto& gate = registry.gates[id];
  if (!gate) gate = std::make_shared<std::mutex>();
  return gate;
}

GateHold::GateHold(Registry& registry, std::string id)
    : registry_(registry), id_(std::move(id)), gate_(session_gate(registry, id_)) {
  gate_->lock();
}

GateHold::~GateHold() {
  {
    std::lock_guard lock(registry_.gates_lock);
    auto it = registry_.gates.find(id_);
    // Shares are only taken under the gate table's lock: the table's and this one left means
    // nobody else holds or waits for the gate.
    if (it != registry_.gates.end() && it->second == gate_ && gate_.use_count() == 2) {
      registry_.gates.erase(it);
    }
  }
  gate_->unlock();
}

std::shared_ptr<LiveEntry> find_live(Registry& registry, const std::string& id) {
  std::lock_guard lock(registry.live_lock);
  auto it = registry.live.find(id);
  return it == registry.live.end() ? nullptr : it->second;
}

bool remove_session(Registry& registry, const std::string& id) {
  GateHold gate(registry, id);
  std::shared_ptr<LiveEntry> entry;
  {
    std::lock_guard lock(registry.live_lock);
    if (auto it = registry.live.find(id); it != registry.live.end()) {
      entry = std::move(it->second);
      registry.live.erase(it);
    }
  }
  if (!entry) return false;
  stop_session(*entry);
  return true;
}

void take_out_if(Registry& registry, const std::string& id, const LiveEntry& entry) {
  std::lock_guard lock(registry.live_lock);
  if (auto it = registry.live.find(id); it != registry.live.end() && it->second.get() == &entry) {
    registry.live.erase(it);
  }
}

void stop_session(LiveEntry& entry) {
  {
    std::lock_guard lock(entry.listeners->lock);
    if (entry.stopping.exchange(true)) return;
  }
  request_stop(entry.handle);  // a thread that has ended already needs no stop
  std::thread thread;
  {
    std::lock_guard lock(entry.thread_lock);
    thread = std::move(entry.thread);
  }
  if (thread.joinable()) thread.join();
  broadcast_gone(entry);
}

void broadcast_gone(LiveEntry& entry) {
  std::string text =
      wire::frame_to_json(wire::make_gone_frame(entry.handle.id, read_snapshot(entry.handle)));
  std::lock_guard lock(entry.listeners->lock);
  for (const auto& listener : entry.listeners->listeners) queue_line(*listener->link, text);
}

std::expected<uint64_t, std::string> attach_listener(LiveEntry& entry,
                                                     std::shared_ptr<ClientLink> link,
                                                     int64_t from) {
  const std::string& id = entry.handle.id;
  ListenerList& list = *entry.listeners;
  std::lock_guard lock(list.lock);
  if (!link->open()) return std::unexpected(closed_while_opening(id));
  if (entry.stopping.load()) return std::unexpected(stopped_while_opening(id));
  Snapshot before = read_snapshot(entry.handle);
  if (before.status == kStatusStopped) return std::unexpected(stopped_while_opening(id));

  remove_connection(list, link->id());
  int64_t start = from >= 0 ? from : before.seq + 1;
  auto listener = std::make_shared<Listener>();
  listener->link = link;
  listener->next_seq = start;

  // The log is read under the listener lock: an event is either in what is read here or
  // fanned out to the new listener after the lock is released.
  std::vector<Event> kept = events_since(read_event_log(id).events, start);
  Snapshot snapshot = read_snapshot(entry.handle);
  for (Event& event : kept) {
    if (event.seq >= 0) {
      if (event.seq < listener->next_seq.load()) continue;
      listener->next_seq = event.seq + 1;
    }
    std::string line = wire::frame_to_json(wire::make_event_frame(id, std::move(event), snapshot));
    if (!link->open()) break;
    line.push_back('\n');
    if (!offer_replayed(*link, std::move(line))) break;
  }
  list.listeners.push_back(std::move(listener));

  if (link->open()) {
    std::lock_guard idle(entry.idle_lock);
    entry.idle_since.reset();
    return kept.size();
  }
  remove_connection(list, link->id());
  if (list.listeners.empty()) mark_idle_now(entry);
  return std::unexpected(closed_while_opening(id));
}

void detach_listener(LiveEntry& entry, uint64_t connection_id) {
  std::lock_guard lock(entry.listeners->lock);
  remove_connection(*entry.listeners, connection_id);
  if (entry.listeners->listeners.empty()) mark_idle_now(entry);
}

void detach_everywhere(Registry& registry, uint64_t connection_id) {
  std::lock_guard lock(registry.live_lock);
  for (auto& [id, entry] : registry.live) detach_listener(*entry, connection_id);
}

size_t listener_count(LiveEntry& entry) {
  std::lock_guard lock(entry.listeners->lock);
  return entry.listeners->listeners.size();
}

bool is_cold(LiveEntry& entry, uint64_t limit_seconds) {
  Snapshot snapshot = read_snapshot(entry.handle);
  if (snapshot.status == kStatusBusy || snapshot.in_turn) return false;
  std::lock_guard idle(entry.idle_lock);
  if (!entry.idle_since) return false;
  auto elapsed = std::max(Clock::duration::zero(), Clock::now() - *entry.idle_since);
  // Compared in nanoseconds against the whole seconds, saturating for huge limits.
  auto limit = std::chrono::duration<long double>(static_cast<long double>(limit_seconds));
  return std::chrono::duration<long double>(elapsed) > limit;
}

EventSubscriber make_fan_out(std::string id, std::shared_ptr<ListenerList> listeners,
                             std::shared_ptr<HandleSlot> slot) {
  return EventSubscriber(
      [id = std::move(id), listeners = std::move(listeners), slot = std::move(slot)](Event event) {
        try {
          fan_out_event(id, *listeners, *slot, std::move(event));
        } catch (...) {
          // Nothing a client does may stop the session thread; the frame is lost.
        }
      });
}

void fan_out_event(const std::string& id, ListenerList& list, HandleSlot& slot, Event event) {
  std::vector<std::shared_ptr<Listener>> copy;
  {
    std::lock_guard lock(list.lock);
    copy = list.listeners;
  }
  if (copy.empty()) return;
  Snapshot snapshot;
  {
    std::lock_guard lock(slot.lock);
    if (!slot.handle) return;
    snapshot = read_snapshot(*slot.handle);
  }
  // An event that was not logged (negative seq) reaches everyone and moves no mark.
  std::optional<std::string> text;
  for (const auto& listener : copy) {
    if (event.seq >= 0) {
      if (event.seq < listener->next_seq.load()) continue;
      listener->next_seq = event.seq + 1;
    }
    if (!text) text = wire::frame_to_json(wire::make_event_frame(id, event, snapshot));
    queue_line(*listener->link, *text);
  }
}

std::expected<void, std::string> starting_provider_error(ReplyReceiver& startup,
                                                         const std::string& id) {
  if (auto answer = startup.recv()) return std::move(*answer);
  return std::unexpected(fmt::format("session {} stopped while starting its provider", id));
}

void shutdown_registry(Registry& registry) {
  registry.shutting_down = true;
  std::map<std::string, std::shared_ptr<LiveEntry>> taken;
  {
    std::lock_guard lock(registry.live_lock);
    taken.swap(registry.live);
  }
  for (auto& [id, entry] : taken) stop_session(*entry);
  // The process ends soon after: let the writers deliver the "gone" frames first.
  std::vector<std::shared_ptr<ClientLink>> links;
  for (auto& [id, entry] : taken) {
    std::lock_guard lock(entry->listeners->lock);
    for (const auto& listener : entry->listeners->listeners) links.push_back(listener->link);
  }
  std::vector<ClientLink*> raw;
  for (const auto& link : links) raw.push_back(link.get());
  finish_connections(raw);
  stop_app_servers(true);
}

void stop_app_servers(bool all) {
  if (all) {
    stop_every_app_server();
  } else {
    stop_unused_app_servers();
  }
}

}  // namespace parley
